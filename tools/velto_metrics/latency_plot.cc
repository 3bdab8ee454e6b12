/*
 * Draws the plot by handing gnuplot a CSV file and a fixed script in a scratch directory.
 * plotLatency writes both files, runs gnuplot there as a child process, waits for it and copies
 * the finished image to the place the caller chose. The scratch directory lives until the function
 * returns, so it is removed on the failure paths as well.
 */
#include "latency_plot.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <system_error>

extern char** environ;

namespace velto::tools {

namespace fs = std::filesystem;

namespace {

// A private scratch directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "velto_plot_XXXXXX").string();
    // On failure `path` stays empty, which plotLatency tests and which keeps the destructor from
    // removing anything.
    if (!ec && mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// gnuplot runs inside the scratch directory on fixed file names, so no path
// given by the user ever becomes part of its script.
const char kScript[] =
    "set terminal png size 1200,600\n"
    "set output 'latency.png'\n"
    "set datafile separator ','\n"
    "set xlabel 'rendered frame id'\n"
    "set ylabel 'milliseconds'\n"
    "set key top left\n"
    "plot 'latency.csv' using 1:2 with lines title 'host send to client receipt', \\\n"
    "     'latency.csv' using 1:3 with lines title 'encode'\n";

}  // namespace

bool plotLatency(const MetricsTimeline& timeline, const fs::path& output, std::string& error) {
  ScratchDir scratch;
  if (scratch.path.empty()) {
    error = "cannot make a scratch directory";
    return false;
  }
  {
    // Both streams close at the end of this block, so their buffers reach the files before gnuplot
    // starts.
    std::ofstream data(scratch.path / "latency.csv");
    for (const auto& [id, row] : timeline.frames()) {
      data << id << ',';
      // A send at 5000 and a receipt at 17500 give 12.5 ms. A missing receipt is 0 and fails the
      // comparison, so the unsigned subtraction cannot wrap and the cell stays empty.
      if (row.sentStart && row.receiveEnd >= row.sentStart) data << (row.receiveEnd - row.sentStart) / 1000.0;
      data << ',';
      if (row.encodeStart && row.encodeEnd >= row.encodeStart) data << (row.encodeEnd - row.encodeStart) / 1000.0;
      data << '\n';
    }
    std::ofstream script(scratch.path / "latency.gp");
    script << kScript;
    if (!data || !script) {
      error = "cannot write the plot's input";
      return false;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The directory changes in the child only, so a relative `output` still refers to the caller's
  // working directory.
  posix_spawn_file_actions_addchdir_np(&actions, scratch.path.c_str());
  char program[] = "gnuplot";
  char script[] = "latency.gp";
  char* argv[] = {program, script, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns the error number itself, so the message is built from `rc` rather than
    // errno.
    error = "gnuplot is not installed (" + std::system_category().message(rc) + ")";
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends, so EINTR starts it again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "gnuplot failed";
    return false;
  }
  std::error_code ec;
  fs::copy_file(scratch.path / "latency.png", output, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot write " + output.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace velto::tools
