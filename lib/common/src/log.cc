/*
 * Formats log lines for standard error and passes them to an installed sink as well. A call first
 * compares its level with a threshold that is read from the environment once and then kept. A line
 * that passes goes to the sink, then into a stack buffer that is written in one piece, or in parts
 * when it does not fit. Logging threads read the current sink through an atomic pointer without a
 * lock, while a mutex serializes the threads that install sinks.
 */
#include "log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// A sink and its data travel together so that a logging thread never pairs
// one sink's function with another's data. Records are never freed: a thread
// may still be inside an old sink when it is replaced. Identical pairs are
// reused, so the list grows only with distinct sinks.
struct SinkRecord {
  log_sink_func_t func;
  void* data;
  SinkRecord* next;
};

// Null while no sink is installed. The release store pairs with the acquire load in `_stub_log`,
// so a thread that sees a record also sees its filled-in fields.
std::atomic<const SinkRecord*> log_sink{nullptr};
std::mutex sink_records_mutex;
// Head of the list, guarded by `sink_records_mutex`.
SinkRecord* sink_records = nullptr;

// True when `value` is a non-empty prefix of `levelName` in any case: "W" and "Warn" match "warn",
// but "warning" runs past its end and does not. Only `value` is lowered, so `levelName` must be
// lower case.
bool is_str_in_start_of(const char* value, const char* levelName) {
  if (value == nullptr || *value == '\0') return false;
  for (; *value != '\0'; ++value, ++levelName) {
    if (*levelName == '\0') return false;
    if (std::tolower(static_cast<unsigned char>(*value)) != *levelName) return false;
  }
  return true;
}

const char* level_to_str(int level) {
  switch (level) {
    case 0: return "trace";
    case 1: return "debug";
    case 2: return "info";
    case 3: return "warn";
    case 4: return "error";
    default: return "???";
  }
}

// An unset variable gives the default. A set one is true unless it equals one of the listed words
// exactly.
bool _stub_get_bool_option(const char* name, bool defaultValue) {
  const char* value = std::getenv(name);
  if (value == nullptr) return defaultValue;
  static const char* const kFalseWords[] = {"false", "FALSE", "off", "OFF", "no", "NO",
                                            "n",     "N",     "f",   "F",   "0"};
  for (const char* word : kFalseWords) {
    if (std::strcmp(value, word) == 0) return false;
  }
  return true;
}

bool _stub_get_bool_option_print() {
  static const bool stored = _stub_get_bool_option("DOV_PRINT_OPTIONS", false);
  return stored;
}

int _stub_log_get_log_option(const char* name, int defaultLevel) {
  // The index is the level, so the order must match `level_to_str`. The names differ in their
  // first letter, so one letter is enough to choose. An unknown word keeps the default.
  static const char* const kLevelNames[] = {"trace", "debug", "info", "warn", "error"};
  const char* value = std::getenv(name);
  int level = defaultLevel;
  if (value != nullptr) {
    for (int i = 0; i < 5; ++i) {
      if (is_str_in_start_of(value, kLevelNames[i])) {
        level = i;
        break;
      }
    }
  }
  if (_stub_get_bool_option_print()) {
    std::fprintf(stderr, "%s=%s (%s)\n", name, level_to_str(level), value ? value : "nil");
  }
  return level;
}

uint32_t _stub_log_get_log_option_veltoremote_log() {
  static const uint32_t stored =
      static_cast<uint32_t>(_stub_log_get_log_option("VELTOREMOTE_LOG", 2));
  return stored;
}

struct LevelWord {
  const char* text;
  size_t size;
};

LevelWord print_prefix_color(int level) {
  // Sizes count the escape sequences too: 4 + 6 + 4 = 14 bytes for TRACE, and one more for the
  // others, whose color codes have two digits. They must follow any change to the text, since the
  // callers copy by size.
  static const LevelWord kWords[] = {
      {"\033[2mTRACE \033[0m", 14}, {"\033[36mDEBUG \033[0m", 15}, {"\033[32m INFO \033[0m", 15},
      {"\033[33m WARN \033[0m", 15}, {"\033[31mERROR \033[0m", 15}};
  if (level < 0 || level > 4) return {"", 0};
  return kWords[level];
}

LevelWord print_prefix_mono(int level) {
  static const char* const kWords[] = {"TRACE ", "DEBUG ", " INFO ", " WARN ", "ERROR "};
  if (level < 0 || level > 4) return {"", 0};
  return {kWords[level], 6};
}

LevelWord print_prefix_word(int level) { return isatty(2) ? print_prefix_color(level) : print_prefix_mono(level); }

// Writes the prefix on its own, for a line too long to be gathered.
void print_prefix(const LevelWord& word, const char* tag) {
  std::fwrite(word.text, 1, word.size, stderr);
  if (tag != nullptr) std::fprintf(stderr, "[%s] ", tag);
}

// Lines are gathered on the stack and written with one write, so that lines
// of concurrent threads do not mix; a longer line goes out in parts.
constexpr size_t kLineBufferSize = 4096;

}  // namespace

extern "C" void _stub_log(const char* tag, int level, const char* format, ...) {
  // As an unsigned number a negative level is larger than any threshold, so it passes and is
  // printed without a level word.
  if (_stub_log_get_log_option_veltoremote_log() > static_cast<uint32_t>(level)) return;

  const LevelWord word = print_prefix_word(level);
  va_list args;
  va_start(args, format);
  if (const SinkRecord* sink = log_sink.load(std::memory_order_acquire)) {
    va_list sinkArgs;
    // A va_list can be walked just once. The sink and the buffer each get a copy, which keeps
    // `args` unread for the fallback below.
    va_copy(sinkArgs, args);
    // Runs on the logging thread with no lock held, before the line reaches standard error.
    sink->func(nullptr, 0, tag, level, format, sinkArgs, sink->data);
    va_end(sinkArgs);
  }

  char line[kLineBufferSize];
  std::memcpy(line, word.text, word.size);
  size_t used = word.size;
  // snprintf returns the length it needed, not what it stored, so a tag that was cut off is
  // recognized by the size check below.
  const int tagLength = tag != nullptr ? std::snprintf(line + used, sizeof line - used, "[%s] ", tag) : 0;
  // Stays -1 when the tag did not fit, which sends the line to the fallback.
  int messageLength = -1;
  if (tagLength >= 0 && used + tagLength < sizeof line) {
    used += static_cast<size_t>(tagLength);
    va_list lineArgs;
    va_copy(lineArgs, args);
    messageLength = std::vsnprintf(line + used, sizeof line - used, format, lineArgs);
    va_end(lineArgs);
  }
  // The extra byte is for the newline, which replaces the terminating null. The longest gathered
  // line is thus 4095 bytes, newline included.
  if (messageLength >= 0 && used + static_cast<size_t>(messageLength) + 1 < sizeof line) {
    used += static_cast<size_t>(messageLength);
    line[used++] = '\n';
    std::fwrite(line, 1, used, stderr);
  } else {
    // Nothing from the buffer has been written yet, so the line starts over from its prefix.
    print_prefix(word, tag);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
  }
  va_end(args);
}

// A thread that loaded the old record may still call that sink after this returns, so its function
// and data must stay valid beyond the replacement.
extern "C" void log_set_sink(log_sink_func_t func, void* data) {
  if (func == nullptr) {
    log_sink.store(nullptr, std::memory_order_release);
    return;
  }
  // Held through the final store, so two threads installing the same pair cannot both add a
  // record.
  std::lock_guard<std::mutex> lock(sink_records_mutex);
  const SinkRecord* record = nullptr;
  for (const SinkRecord* r = sink_records; r != nullptr; r = r->next) {
    if (r->func == func && r->data == data) {
      record = r;
      break;
    }
  }
  if (record == nullptr) {
    sink_records = new SinkRecord{func, data, sink_records};
    record = sink_records;
  }
  log_sink.store(record, std::memory_order_release);
}
