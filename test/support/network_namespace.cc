/*
 * Starts programs with posix_spawn and gives a test network namespaces to run them in. runCommand
 * feeds a program its input, collects its output and reaps it, while HelperProcess keeps one
 * running behind an open stdin pipe. NetworkNamespace holds a descriptor of a namespace and
 * reaches it in two ways: run moves a thread into it with setns, and exec and spawn put an nsenter
 * command in front of the program and hand it to the two process starters.
 */
#include "network_namespace.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace velto::test {
namespace {

// A name with a slash is checked as given and not searched for. An empty result means that nothing
// executable was found.
std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : "";
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t begin = 0;
  while (begin <= dirs.size()) {
    // At the last directory find returns npos, which min turns into the string's length. For
    // "/a:/b" the rounds cover 0 to 2 and 3 to 5, then begin is 6 and the loop ends.
    const size_t end = std::min(dirs.find(':', begin), dirs.size());
    const std::string candidate = dirs.substr(begin, end - begin) + "/" + program;
    // An empty PATH entry is skipped here, where a shell would take it as the current directory.
    if (end > begin && access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return "";
}

// The pointers refer to the caller's strings, so both arguments must outlive the result. The
// resolved path takes the place of argv[0].
std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.push_back(const_cast<char*>(path.c_str()));
  for (size_t i = 1; i < argv.size(); ++i) out.push_back(const_cast<char*>(argv[i].c_str()));
  out.push_back(nullptr);
  return out;
}

// Waits up to `ms` for `pid` to end; true once it was reaped into `status`.
bool reapWithin(pid_t pid, int ms, int& status) {
  // A pidfd becomes readable when the process ends, which gives waiting for a child a time limit
  // that waitpid lacks. If none can be opened, only the single check below remains.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd fd{pidfd, POLLIN, 0};
    while (poll(&fd, 1, ms) < 0 && errno == EINTR) {
    }
    close(pidfd);
  }
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

bool haveProgram(const std::string& program) { return !findProgram(program).empty(); }

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
  CommandResult result;
  const std::string path = argv.empty() ? "" : findProgram(argv[0]);
  if (path.empty()) {
    result.output = "no program " + (argv.empty() ? std::string("(none)") : argv[0]);
    return result;
  }
  // Close-on-exec everywhere, so that a helper started meanwhile on another
  // thread never inherits a pipe end and keeps it open.
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return result;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, so the program keeps 0, 1 and 2 while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  auto args = argvOf(path, argv);
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While this process held a write end, the read loop below would never see end of file.
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    result.output = "cannot start " + path + ": " + std::strerror(spawned);
    return result;
  }
  // The inputs used here are a few lines, far below a pipe's buffer.
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in[1], input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // Gives the program end of input; one that reads until then would otherwise never finish, and
  // the read loop would wait with it.
  close(in[1]);
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n > 0) {
      result.output.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program killed by a signal has no exit status, so exitCode stays -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::unique_ptr<HelperProcess> HelperProcess::start(const std::vector<std::string>& argv,
                                                    const std::string& logPath) {
  const std::string path = argv.empty() ? "" : findProgram(argv[0]);
  if (path.empty()) return nullptr;
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after the open, so that standard error shares the log file's descriptor.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  auto args = argvOf(path, argv);
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  if (spawned != 0) {
    close(in[1]);
    return nullptr;
  }
  return std::unique_ptr<HelperProcess>(new HelperProcess(pid, in[1]));
}

bool HelperProcess::running() {
  // A child can be reaped only once. Without the stored status a later waitpid would return -1,
  // which the test below would take for still running.
  if (status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  return false;
}

HelperProcess::~HelperProcess() {
  close(stdinFd_);
  // The pid of a reaped child may already belong to another process, so it must not be signalled.
  if (status_) return;
  int status = 0;
  if (reapWithin(pid_, 0, status)) return;
  kill(pid_, SIGTERM);
  // Up to five seconds to end on SIGTERM; SIGKILL cannot be ignored, so the last wait needs no
  // limit.
  if (reapWithin(pid_, 5000, status)) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::unique_ptr<NetworkNamespace> NetworkNamespace::create(std::string& whyNot) {
  if (geteuid() != 0) {
    whyNot = "not running as root: network namespaces need root";
    return nullptr;
  }
  for (const char* program : {"nsenter", "ip"}) {
    if (!haveProgram(program)) {
      whyNot = std::string("the program ") + program + " is not installed (scripts/setup.sh installs it)";
      return nullptr;
    }
  }
  // The namespace is made on a thread of its own, which leaves it again by
  // ending; the descriptor keeps it alive.
  int fd = -1;
  // errno belongs to each thread, so the maker's value is carried out in this variable.
  int error = 0;
  std::thread maker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      error = errno;
      return;
    }
    // thread-self matters here: /proc/self would name the main thread's namespace, which unshare
    // on this thread left unchanged.
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errno;
  });
  maker.join();
  if (fd < 0) {
    whyNot = std::string("cannot make a network namespace: ") + std::strerror(error);
    return nullptr;
  }
  std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace(fd));
  // The loopback of a new namespace starts down. On failure ns closes the descriptor as it goes.
  const CommandResult lo = ns->exec({"ip", "link", "set", "lo", "up"});
  if (lo.exitCode != 0) {
    whyNot = "cannot configure a network namespace: " + lo.output;
    return nullptr;
  }
  return ns;
}

// The path spells out this process's pid because nsenter opens it from another process, where
// /proc/self would mean nsenter itself.
NetworkNamespace::NetworkNamespace(int fd)
    : fd_(fd), path_("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd)) {}

NetworkNamespace::~NetworkNamespace() { close(fd_); }

void NetworkNamespace::run(const std::function<void()>& body) const {
  bool entered = false;
  // setns moves just the calling thread, so the caller stays in its own namespace. If it fails,
  // the body is not run and the test records a failure.
  std::thread inside([&] {
    entered = setns(fd_, CLONE_NEWNET) == 0;
    if (entered) body();
  });
  inside.join();
  if (!entered) ADD_FAILURE_AT(__FILE__, __LINE__) << "cannot enter the network namespace";
}

std::vector<std::string> NetworkNamespace::entered(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"nsenter", "--net=" + path_, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  // nsenter searches only its PATH, which may lack the sbin directories.
  if (!argv.empty() && !findProgram(argv[0]).empty()) full[3] = findProgram(argv[0]);
  return full;
}

CommandResult NetworkNamespace::exec(const std::vector<std::string>& argv, const std::string& input) const {
  return runCommand(entered(argv), input);
}

std::unique_ptr<HelperProcess> NetworkNamespace::spawn(const std::vector<std::string>& argv,
                                                       const std::string& logPath) const {
  return HelperProcess::start(entered(argv), logPath);
}

}  // namespace velto::test
