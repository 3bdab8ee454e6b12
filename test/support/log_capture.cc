/*
 * Receives log calls on whatever thread logs, formats them and stores them in a State shared with
 * the test's thread. The State's mutex guards the lines and the attached flag, and each stored
 * line wakes waitFor. The logger holds a bare pointer to the State, so the destructor detaches it
 * and then retires it instead of freeing it.
 */
#include "log_capture.h"

#include <cstdarg>
#include <cstdio>

#include "log.h"

namespace velto::test {

namespace {

// States of ended captures, kept (and reachable) for the process's life
// because a late sink call may still reach one.
std::mutex retiredMutex;
// A shared_ptr<void> still destroys the State correctly, and spares this list from naming a
// private type.
std::vector<std::shared_ptr<void>> retired;

}  // namespace

LogCapture::LogCapture() : state_(std::make_shared<State>()) { log_set_sink(&LogCapture::sink, state_.get()); }

LogCapture::~LogCapture() {
  log_set_sink(nullptr, nullptr);
  {
    // This lock must end before state_ is moved away, as it refers to the State's mutex.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->attached = false;
    state_->lines.clear();
  }
  std::lock_guard<std::mutex> lock(retiredMutex);
  retired.push_back(std::move(state_));
}

void LogCapture::sink(const char*, int, const char* tag, int level, const char* format, va_list args,
                      void* data) {
  // Longer texts are cut to 4095 characters, so a needle beyond that is not found.
  char text[4096];
  std::vsnprintf(text, sizeof text, format, args);
  const auto at = std::chrono::steady_clock::now();
  auto* state = static_cast<State*>(data);
  std::lock_guard<std::mutex> lock(state->mutex);
  // A call that was already under way when the capture ended stops here and adds nothing.
  if (!state->attached) return;
  state->lines.push_back({tag ? tag : "", level, text, at});
  state->added.notify_all();
}

std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->lines;
}

bool LogCapture::contains(int level, const std::string& needle) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const LogLine& line : state_->lines) {
    if (line.level == level && line.text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->countLocked(needle);
}

// The caller holds the mutex, which is not recursive. A line counts once however often it contains
// the needle.
size_t LogCapture::State::countLocked(const std::string& needle) const {
  size_t n = 0;
  for (const LogLine& line : lines) n += line.text.find(needle) != std::string::npos;
  return n;
}

bool LogCapture::waitFor(const std::string& needle, size_t count, std::chrono::seconds guard) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->added.wait_for(lock, guard, [&] { return state_->countLocked(needle) >= count; });
}

std::vector<LogLine> LogCapture::matching(const std::string& needle) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<LogLine> found;
  for (const LogLine& line : state_->lines) {
    if (line.text.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->lines.clear();
}

}  // namespace velto::test
