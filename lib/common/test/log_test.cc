/*
 * Checks what _stub_log writes to stderr: which levels pass the threshold in VELTOREMOTE_LOG, how
 * a line is laid out, and what a sink set with log_set_sink receives. The threshold is read once
 * per process, so the tests log in a child started by runInChild with an environment from
 * withLogEnv, then compare its captured stderr or exit code. logEveryLevel and expectedLines form
 * a pair: one writes a line at levels 0 to 4, the other builds the text that must remain for a
 * given threshold. The sink tests keep their records in globals, because a sink is a plain
 * function with a data pointer.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

using velto::test::ChildOptions;
using velto::test::ChildResult;
using velto::test::runInChild;

void logEveryLevel() {
  for (int level = 0; level <= 4; ++level) _stub_log("T", level, "line %d", level);
}

// Builds the child's environment. DOV_PRINT_OPTIONS is removed first, since its echo would add a
// line to the expected stderr; it must stay the first entry of unsetEnv, because the print options
// test erases that entry by position.
ChildOptions withLogEnv(const char* value) {
  ChildOptions options;
  options.unsetEnv = {"DOV_PRINT_OPTIONS"};
  if (value == nullptr) {
    options.unsetEnv.push_back("VELTOREMOTE_LOG");
  } else {
    options.setEnv = {{"VELTOREMOTE_LOG", value}};
  }
  return options;
}

std::string expectedLines(int threshold) {
  static const char* const kWords[] = {"TRACE ", "DEBUG ", " INFO ", " WARN ", "ERROR "};
  std::string text;
  for (int level = threshold; level <= 4; ++level) {
    text += std::string(kWords[level]) + "[T] line " + std::to_string(level) + "\n";
  }
  return text;
}

TEST(LogThreshold, SelectsLevelByCaseInsensitivePrefix) {
  struct Case {
    const char* value;  // null: unset
    int threshold;
  };
  // The value has to be a prefix of a level word, not the other way round: "Wa" selects 3, while
  // "warning" and "errors" run past the word and fall back to 2. The empty value also gives 2,
  // although it is a prefix of every word.
  const Case cases[] = {
      {nullptr, 2}, {"E", 4},  {"error", 4}, {"Tr", 0},   {"TRACE", 0}, {"d", 1},
      {"w", 3},     {"Wa", 3}, {"WARN", 3},  {"warn", 3}, {"i", 2},     {"warning", 2},
      {"", 2},      {"x", 2},  {"errors", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const ChildResult result = runInChild(withLogEnv(c.value), logEveryLevel);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.stderrText, expectedLines(c.threshold));
  }
}

TEST(LogThreshold, IsReadOnceAtTheFirstLine) {
  const ChildResult result = runInChild(withLogEnv("error"), [] {
    _stub_log("T", 4, "first");
    // Changing the variable after the first line has no effect: the level 0 line stays dropped
    // although "trace" would let it through.
    setenv("VELTOREMOTE_LOG", "trace", 1);
    _stub_log("T", 0, "dropped");
    _stub_log("T", 4, "second");
  });
  EXPECT_EQ(result.stderrText, "ERROR [T] first\nERROR [T] second\n");
}

TEST(LogFormat, PlainLineWhenStderrIsNoTerminal) {
  const ChildResult result = runInChild(withLogEnv(nullptr), [] {
    _stub_log("VeltoRemote", 4, "%s(%d): failed with %s", "initialize", 42, "reason");
  });
  EXPECT_EQ(result.stderrText, "ERROR [VeltoRemote] initialize(42): failed with reason\n");
  EXPECT_EQ(result.stderrText.find('\x1b'), std::string::npos);
}

TEST(LogFormat, ColouredLevelWordsOnATerminal) {
  ChildOptions options = withLogEnv("trace");
  options.stderrIsTerminal = true;
  const ChildResult result = runInChild(options, logEveryLevel);
  // The colour codes enclose the level word and its padding; the tag and the message stay
  // uncoloured.
  EXPECT_EQ(result.stderrText,
            "\033[2mTRACE \033[0m[T] line 0\n"
            "\033[36mDEBUG \033[0m[T] line 1\n"
            "\033[32m INFO \033[0m[T] line 2\n"
            "\033[33m WARN \033[0m[T] line 3\n"
            "\033[31mERROR \033[0m[T] line 4\n");
}

TEST(LogFormat, EdgeCasesOfTagLevelAndNewline) {
  const ChildResult result = runInChild(withLogEnv("error"), [] {
    // A null tag drops the brackets as well. Levels 5 and -1 have no level word and are written
    // even with the threshold at "error", so -1 is not treated as below it. A newline in the
    // message is kept and the line's own is added, which leaves an empty line.
    _stub_log(nullptr, 4, "no tag");
    _stub_log("T", 5, "level five");
    _stub_log("T", -1, "negative");
    _stub_log("T", 4, "ends with newline\n");
  });
  EXPECT_EQ(result.stderrText,
            "ERROR no tag\n"
            "[T] level five\n"
            "[T] negative\n"
            "ERROR [T] ends with newline\n\n");
}

TEST(LogFormat, LinesOfConcurrentThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const ChildResult result = runInChild(withLogEnv(nullptr), [] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) _stub_log("Tag", 3, "thread %d line %d %s", t, i, "payload");
      });
    }
    for (auto& thread : threads) thread.join();
  });
  // Next line number expected from each thread. Lines of different threads may interleave in any
  // order, but those of one thread must arrive in the order it wrote them.
  std::vector<int> nextLine(kThreads, 0);
  size_t start = 0;
  int lines = 0;
  for (size_t end; (end = result.stderrText.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = result.stderrText.substr(start, end - start);
    int t = -1;
    int i = -1;
    char tail[16] = {};
    // The leading blank of a scanf format matches any amount of white space, including none, so
    // this only extracts the fields; the exact text is compared below. %15s leaves room for the
    // terminator in tail[16].
    ASSERT_EQ(std::sscanf(line.c_str(), " WARN [Tag] thread %d line %d %15s", &t, &i, tail), 3) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, nextLine[t]++) << line;
    EXPECT_STREQ(tail, "payload");
    EXPECT_EQ(line, " WARN [Tag] thread " + std::to_string(t) + " line " + std::to_string(i) + " payload");
    ++lines;
  }
  // After the last newline nothing may be left over, which would be an unfinished line. The count
  // must then be 8 * 400 = 3200.
  EXPECT_EQ(start, result.stderrText.size());
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LogFormat, ALineLongerThanTheGatheringBufferIsWrittenWhole) {
  // The prefix and the ending add 15 characters, so 4070 gives a line of 4085 bytes and 4096 one
  // of 4111. The "|7" behind the long string shows that later arguments still reach the output.
  for (size_t length : {size_t{4070}, size_t{4096}, size_t{20000}}) {
    SCOPED_TRACE(length);
    const std::string message(length, 'm');
    const ChildResult result = runInChild(withLogEnv(nullptr), [&message] {
      _stub_log("Tag", 4, "%s|%d", message.c_str(), 7);
    });
    EXPECT_EQ(result.stderrText, "ERROR [Tag] " + message + "|7\n");
  }
}

TEST(LogPrintOptions, EchoesTheThresholdBeforeTheFirstLine) {
  struct Case {
    const char* printOption;
    const char* logValue;  // null: unset
    const char* echo;      // null: no echo
  };
  // An empty DOV_PRINT_OPTIONS switches the echo on. The words that switch it off count only in
  // all lower or all upper case, so "Off" and "False" still echo. The echo names the level chosen,
  // then the raw value in parentheses: "x" is shown as info (x).
  const Case cases[] = {
      {"1", "w", "VELTOREMOTE_LOG=warn (w)\n"},
      {"", "x", "VELTOREMOTE_LOG=info (x)\n"},
      {"yes", nullptr, "VELTOREMOTE_LOG=info (nil)\n"},
      {"Off", "E", "VELTOREMOTE_LOG=error (E)\n"},
      {"False", "E", "VELTOREMOTE_LOG=error (E)\n"},
      {"0", "E", nullptr},     {"off", "E", nullptr}, {"OFF", "E", nullptr},   {"no", "E", nullptr},
      {"NO", "E", nullptr},    {"n", "E", nullptr},   {"N", "E", nullptr},     {"f", "E", nullptr},
      {"F", "E", nullptr},     {"false", "E", nullptr}, {"FALSE", "E", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printOption);
    ChildOptions options = withLogEnv(c.logValue);
    options.unsetEnv.erase(options.unsetEnv.begin());  // DOV_PRINT_OPTIONS is set below
    options.setEnv.emplace_back("DOV_PRINT_OPTIONS", c.printOption);
    // The first line is below every threshold: the echo still comes with it.
    const ChildResult result = runInChild(options, [] {
      _stub_log("T", 0, "below");
      _stub_log("T", 4, "written");
    });
    const std::string written = "ERROR [T] written\n";
    EXPECT_EQ(result.stderrText, std::string(c.echo ? c.echo : "") + written);
    EXPECT_EQ(result.stderrText.find("DOV_PRINT_OPTIONS"), std::string::npos);
  }
}

// One call as the sink saw it. The strings are kept as bare pointers so that the test can check
// the identity of the format, while the formatted text is copied because the va_list is good only
// during the call.
struct SinkCall {
  const char* file;
  int line;
  const char* func;
  int level;
  const char* format;
  std::string formatted;
  void* data;
};

// Points to a vector local to the child's function, so it must be set before recordingSink is
// installed.
std::vector<SinkCall>* gSinkCalls = nullptr;

void recordingSink(const char* file, int line, const char* func, int level, const char* format, va_list args,
                   void* data) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  gSinkCalls->push_back({file, line, func, level, format, text, data});
}

TEST(LogSink, ReceivesEveryWrittenLineAndStderrStillGetsIt) {
  const ChildResult result = runInChild(withLogEnv("info"), [] {
    std::vector<SinkCall> calls;
    gSinkCalls = &calls;
    int data = 0;
    static const char kFormat[] = "value %d and %s";
    log_set_sink(&recordingSink, &data);
    _stub_log("Tag", 2, kFormat, 7, "text");
    _stub_log("Tag", 1, "below threshold");
    _stub_log(nullptr, 4, "untagged");
    log_set_sink(nullptr, &data);
    _stub_log("Tag", 4, "after removal");

    // Report mismatches through the exit code; gtest is not usable here.
    bool ok = calls.size() == 2;
    ok = ok && calls[0].file == nullptr && calls[0].line == 0 && std::string(calls[0].func) == "Tag" &&
         calls[0].level == 2 && calls[0].format == kFormat && calls[0].formatted == "value 7 and text" &&
         calls[0].data == &data;
    ok = ok && calls[1].func == nullptr && calls[1].level == 4 && calls[1].formatted == "untagged";
    // _exit does not flush stdio buffers, so stderr is flushed by hand before leaving.
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.stderrText,
            " INFO [Tag] value 7 and text\n"
            "ERROR untagged\n"
            "ERROR [Tag] after removal\n");
}

// Each sink checks that it is handed its own data, while another thread
// keeps swapping sinks and removing them.
struct SinkIdentity {
  int which;
};
// Both counters are atomic because the sinks are called from several logger threads. A mismatch
// means that one sink's function was paired with the data of the other.
std::atomic<int> gMismatches{0};
std::atomic<int> gSinkCallsSeen{0};

void sinkA(const char*, int, const char*, int, const char*, va_list, void* data) {
  gSinkCallsSeen.fetch_add(1);
  if (static_cast<SinkIdentity*>(data)->which != 1) gMismatches.fetch_add(1);
}
void sinkB(const char*, int, const char*, int, const char*, va_list, void* data) {
  gSinkCallsSeen.fetch_add(1);
  if (static_cast<SinkIdentity*>(data)->which != 2) gMismatches.fetch_add(1);
}

TEST(LogSink, ReplacingWhileOtherThreadsLogNeverMixesFunctionAndData) {
  const ChildResult result = runInChild(withLogEnv("info"), [] {
    static SinkIdentity a{1};
    static SinkIdentity b{2};
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
      loggers.emplace_back([&done] {
        while (!done.load()) _stub_log("T", 2, "x");
      });
    }
    // Swap until the loggers have been caught by many sinks; the deadline
    // only guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Runs until both conditions hold: 3000 rounds and 3000 sink calls. Every third round also
    // removes the sink, so the change to and from no sink is exercised too.
    for (int i = 0; i < 3000 || gSinkCallsSeen.load() < 3000; ++i) {
      log_set_sink(&sinkA, &a);
      log_set_sink(&sinkB, &b);
      if (i % 3 == 0) log_set_sink(nullptr, nullptr);
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    done = true;
    // The counters are read only after the joins, when no logger can still be inside a sink.
    for (auto& t : loggers) t.join();
    if (gMismatches.load() != 0) _exit(1);
    _exit(gSinkCallsSeen.load() >= 3000 ? 0 : 2);
  });
  EXPECT_EQ(result.exitCode, 0) << "1: a sink saw another sink's data; 2: too few sink calls";
}

}  // namespace
