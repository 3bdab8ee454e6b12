// The processes of a loopback figure: each side of a connection runs in a
// child process of its own, so that its CPU time (getrusage of the whole
// process, every thread included) is that side's alone. A child reports
// "key value" lines to the parent through a pipe.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace velto::bench {

// One child's report channel.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void put(const std::string& key, double value);

 private:
  int fd_;
};

// CPU seconds (user and system) of this process so far.
double processCpuSeconds();

class Child {
 public:
  // Forks a child that runs `body` and exits; it is killed by SIGALRM after
  // `guardSeconds`, so that a figure that hangs cannot hold the run. Call it
  // only while the parent has no other thread.
  static Child start(const std::function<void(Report&)>& body, unsigned guardSeconds);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  // Reads reports until `key` arrives and returns its value; false when the
  // child ended without it.
  bool waitFor(const std::string& key, double& value);
  // Reads every remaining report and reaps the child. False when the child
  // did not exit with status 0.
  bool finish();

  const std::map<std::string, double>& values() const { return values_; }

 private:
  Child(pid_t pid, FILE* in) : pid_(pid), in_(in) {}
  bool readLine();

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  std::map<std::string, double> values_;
};

}  // namespace velto::bench
