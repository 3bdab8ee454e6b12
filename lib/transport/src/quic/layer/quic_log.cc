/*
 * Formats diagnostic lines and hands them to one process-wide function. quicLoggerInit and
 * quicSetLogLevel fill a shared Logger, whose atomics the logging calls read without a lock.
 * quicLog packs its arguments for quicLogv, which filters by level, builds prefix and text in a
 * stack buffer and calls the function on the caller's thread.
 */
#include "quic/layer/quic_log.h"

#include <strings.h>
#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "quic/layer/quic_log_internal.h"

namespace velto::remote::quic {

namespace {

struct Logger {
  std::atomic<QuicLogFunc> func{nullptr};
  std::atomic<void*> ctx{nullptr};
  std::atomic<int> level{static_cast<int>(QuicLogLevel::kError)};
};

Logger& logger() {
  static Logger instance;
  return instance;
}

// Indexed by the numeric QuicLogLevel, so both tables must keep the order of the enum: "warn" at
// index 4 is kWarn.
constexpr const char* kLevelNames[] = {"emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"};
constexpr const char* kLevelTags[] = {"EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG"};

// Writes "HH:MM:SS.uuuuuu [LEVEL] " and returns its length.
int writePrefix(char* out, size_t size, QuicLogLevel level) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm parts{};
  localtime_r(&now.tv_sec, &parts);
  return snprintf(out, size, "%02d:%02d:%02d.%06ld [%s] ", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<long>(now.tv_usec), kLevelTags[static_cast<int>(level)]);
}

}  // namespace

void quicLoggerInit(QuicLogFunc func, void* ctx) {
  // The context goes first: a thread that already sees the new function then loads a context at
  // least as new.
  logger().ctx.store(ctx);
  logger().func.store(func);
}

int quicSetLogLevel(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < static_cast<int>(sizeof(kLevelNames) / sizeof(kLevelNames[0])); ++i) {
    if (strcasecmp(name, kLevelNames[i]) != 0) continue;
    logger().level.store(i);
    return 0;
  }
  return -1;
}

bool quicLogEnabled(QuicLogLevel level) {
  return logger().func.load(std::memory_order_relaxed) != nullptr &&
         static_cast<int>(level) <= logger().level.load(std::memory_order_relaxed);
}

void quicLogv(QuicLogLevel level, const char* format, va_list args) {
  QuicLogFunc func = logger().func.load();
  if (func == nullptr || static_cast<int>(level) > logger().level.load()) return;
  char line[1024];
  int prefix = writePrefix(line, sizeof(line), level);
  if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof(line)) return;
  int body = vsnprintf(line + prefix, sizeof(line) - prefix, format, args);
  if (body < 0) return;
  size_t len = static_cast<size_t>(prefix) + static_cast<size_t>(body);
  // vsnprintf returns the length the full text would have had. With a 24-byte prefix and a
  // 1100-byte body the sum is 1124, cut here to the 1023 bytes really stored.
  if (len >= sizeof(line)) len = sizeof(line) - 1;
  while (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  func(logger().ctx.load(), line, len);
}

void quicLog(QuicLogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quicLogv(level, format, args);
  va_end(args);
}

}  // namespace velto::remote::quic
