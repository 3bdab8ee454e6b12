// Collects the library's log lines through the logger's sink, formatted, so
// tests can assert on the exact texts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velto::test {

struct LogLine {
  std::string tag;
  int level;
  std::string text;
  std::chrono::steady_clock::time_point at;  // when the sink received it
};

// Installs itself as the sink for its lifetime; only one may exist at a time.
// A thread of the library may still be inside the sink after the capture is
// gone, so the lines live in a state that outlives the capture.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Whether some line at `level` contains `needle`.
  bool contains(int level, const std::string& needle) const;
  bool contains(const std::string& needle) const;
  // Number of lines that contain `needle`.
  size_t count(const std::string& needle) const;
  // Waits until `count` lines contain `needle`; false after `guard`, which
  // only guards against a hang.
  bool waitFor(const std::string& needle, size_t count = 1,
               std::chrono::seconds guard = std::chrono::seconds(20)) const;
  // The lines that contain `needle`, in the order received.
  std::vector<LogLine> matching(const std::string& needle) const;
  void clear();

 private:
  static void sink(const char*, int, const char* tag, int level, const char* format, va_list args, void* data);

  struct State {
    std::mutex mutex;
    std::condition_variable added;
    std::vector<LogLine> lines;
    bool attached = true;
    size_t countLocked(const std::string& needle) const;
  };

  std::shared_ptr<State> state_;
};

}  // namespace velto::test
