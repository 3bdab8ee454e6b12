// Network namespaces of a test's own, and the programs that run in them.
//
// A namespace here has no name: it is held by a descriptor of the test
// process alone, so nothing of it is left behind when the test ends, however
// it ends, and tests of several runs or worktrees can never meet. Programs
// reach it through nsenter and the descriptor's /proc path.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velto::test {

struct CommandResult {
  int exitCode = -1;  // -1 when the program could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs `argv` (found on PATH, /usr/sbin and /sbin included), writes `input`
// to its standard input and waits for it to end.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = "");

// Whether `program` is an executable on PATH, /usr/sbin or /sbin.
bool haveProgram(const std::string& program);

// A long-running helper program (a virtual switch, a wire filter). Its
// standard input is a pipe that only this object holds: the helpers used
// here end at end of input, so they also end when the test process dies.
// The destructor closes the pipe, terminates the program and reaps it.
class HelperProcess {
 public:
  static std::unique_ptr<HelperProcess> start(const std::vector<std::string>& argv, const std::string& logPath);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Whether it is still running.
  bool running();
  pid_t pid() const { return pid_; }

 private:
  HelperProcess(pid_t pid, int stdinFd) : pid_(pid), stdinFd_(stdinFd) {}

  pid_t pid_;
  int stdinFd_;
  std::optional<int> status_;
};

class NetworkNamespace {
 public:
  // A new namespace with its loopback up; empty, with `whyNot` set, when
  // this process may not make one (not root, no namespace support).
  static std::unique_ptr<NetworkNamespace> create(std::string& whyNot);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  // Path that names the namespace to other programs while it lives.
  const std::string& path() const { return path_; }

  // Runs `body` on a thread of its own that has entered the namespace, and
  // waits for it. Sockets made there belong to the namespace for good, and
  // threads that `body` starts stay in it, so engines and transports made
  // inside live in the namespace.
  void run(const std::function<void()>& body) const;

  // Runs a program inside the namespace and waits for it.
  CommandResult exec(const std::vector<std::string>& argv, const std::string& input = "") const;
  // Starts a helper program inside the namespace.
  std::unique_ptr<HelperProcess> spawn(const std::vector<std::string>& argv, const std::string& logPath) const;

 private:
  explicit NetworkNamespace(int fd);
  std::vector<std::string> entered(const std::vector<std::string>& argv) const;

  int fd_;
  std::string path_;
};

}  // namespace velto::test
