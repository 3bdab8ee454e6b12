/*
 * Runs a test body in a forked child whose standard error goes into a pipe or pseudo-terminal,
 * which the parent drains to its end before it collects the exit status. Waiting first could
 * deadlock, with the child blocked on a full pipe.
 */
#include "child_process.h"

#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace velto::test {

ChildResult runInChild(const ChildOptions& options, const std::function<void()>& body) {
  int readFd = -1;
  int writeFd = -1;
  if (options.stderrIsTerminal) {
    struct termios raw {};
    cfmakeraw(&raw);
    if (openpty(&readFd, &writeFd, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  } else {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    readFd = fds[0];
    writeFd = fds[1];
  }

  // Otherwise the child would inherit unwritten stdio text and print it a second time when it
  // flushes.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(readFd);
    dup2(writeFd, 2);
    close(writeFd);
    for (const auto& [name, value] : options.setEnv) setenv(name.c_str(), value.c_str(), 1);
    for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
    body();
    std::fflush(nullptr);
    _exit(0);
  }

  // While the parent kept this end open, the loop below would never see the end of the output.
  close(writeFd);
  ChildResult result;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(readFd, chunk, sizeof chunk);
    if (n > 0) {
      result.stderrText.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EOF, or EIO once the pty's last writer is gone
  }
  close(readFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace velto::test
