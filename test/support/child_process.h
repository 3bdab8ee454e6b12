// Runs a piece of test code in a forked child whose standard error is
// captured, so that once-per-process state (the logger's options) starts
// fresh for every case.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velto::test {

struct ChildResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string stderrText;
};

struct ChildOptions {
  // Variables set (value) or unset (nullopt-like: `unset` true) before `body`.
  std::vector<std::pair<std::string, std::string>> setEnv;
  std::vector<std::string> unsetEnv;
  // Make standard error a pseudo-terminal instead of a pipe.
  bool stderrIsTerminal = false;
};

// Forks, applies `options`, runs `body`, and exits with 0 (or with the code
// `body` passes to exit()). Returns what the child wrote to standard error.
ChildResult runInChild(const ChildOptions& options, const std::function<void()>& body);

}  // namespace velto::test
