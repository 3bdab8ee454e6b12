/*
 * Runs a function in a forked child and carries its figures back as text lines through a pipe. The
 * parent stores them by key as it reads, and finish or the destructor reaps the child.
 */
#include "bench_child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace velto::bench {

void Report::put(const std::string& key, double value) {
  // The reader splits at white space, so a key must contain none. A value gets six decimals: 0.25
  // is sent as 0.250000.
  const std::string line = key + " " + std::to_string(value) + "\n";
  // One write per line: the parent never sees half a line from a pipe.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
}

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

Child Child::start(const std::function<void(Report&)>& body, unsigned guardSeconds) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  // Output still buffered here would be copied into the child and printed twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(fds[0]);
    alarm(guardSeconds);
    Report report(fds[1]);
    body(report);
    close(fds[1]);
    // No atexit handlers or static destructors of the parent's copy.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // While the parent held this end open, its reads would never meet the end of the pipe.
  close(fds[1]);
  return Child(pid, fdopen(fds[0], "r"));
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), in_(other.in_), values_(std::move(other.values_)) {
  other.pid_ = -1;
  other.in_ = nullptr;
}

Child::~Child() {
  // After a move or finish pid_ is -1, which kill would take as every process.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (in_ != nullptr) fclose(in_);
}

bool Child::readLine() {
  char key[128];
  double value = 0;
  if (in_ == nullptr || std::fscanf(in_, "%127s %lf", key, &value) != 2) return false;
  values_[key] = value;
  return true;
}

bool Child::waitFor(const std::string& key, double& value) {
  while (values_.count(key) == 0) {
    if (!readLine()) return false;
  }
  value = values_[key];
  return true;
}

bool Child::finish() {
  // Drains the pipe before waiting, since a child blocked on a full pipe could not exit.
  while (readLine()) {
  }
  int status = 0;
  const pid_t reaped = waitpid(pid_, &status, 0);
  pid_ = -1;
  return reaped > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velto::bench
