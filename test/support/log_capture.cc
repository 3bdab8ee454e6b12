#include "log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"

namespace velto::test {

LogCapture::LogCapture() { log_set_sink(&LogCapture::sink, this); }

LogCapture::~LogCapture() { log_set_sink(nullptr, nullptr); }

void LogCapture::sink(const char*, int, const char* tag, int level, const char* format, va_list args,
                      void* data) {
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  const auto at = std::chrono::steady_clock::now();
  auto* self = static_cast<LogCapture*>(data);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back({tag ? tag : "", level, text, at});
  // Under the mutex, so that nothing of the capture is touched after it.
  self->added_.notify_all();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogCapture::contains(int level, const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogLine& line : lines_) {
    if (line.level == level && line.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return countLocked(needle);
}

size_t LogCapture::countLocked(const std::string& needle) const {
  size_t n = 0;
  for (const LogLine& line : lines_) n += line.text.find(needle) != std::string::npos;
  return n;
}

bool LogCapture::waitFor(const std::string& needle, size_t count, std::chrono::seconds guard) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return added_.wait_for(lock, guard, [&] { return countLocked(needle) >= count; });
}

std::vector<LogLine> LogCapture::matching(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LogLine> found;
  for (const LogLine& line : lines_) {
    if (line.text.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace velto::test
