/*
 * Turns a metrics timeline into an SVG or PNG scatter plot of per-frame latency and encode time by
 * running gnuplot. The timeline is first reduced to points, which go into a CSV file in a private
 * scratch directory beside a generated script. gnuplot runs there as a child process and writes
 * its picture under a fixed name. That picture is copied to the requested path only after gnuplot
 * has exited with 0, so a failed run leaves an earlier plot untouched. Failures come back as false
 * with a message in the caller's error string.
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
    // mkdtemp fills in the X's in place, so the buffer must be writable and holds the real name
    // afterwards. On failure the path stays empty, which callers test and the destructor skips.
    std::string pattern = (fs::temp_directory_path(ec) / "velto_plot_XXXXXX").string();
    if (!ec && mkdtemp(pattern.data())) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// The host's clock gives a frame its place in time: a frame that has a
// latency or an encode time always carries one of its times.
uint64_t hostTimeOf(const FrameRow& row) { return row.encodeStart != 0 ? row.encodeStart : row.sentStart; }

// Times are in microseconds and 0 means not recorded: 1000 to 3500 gives 2.5. An end before its
// start gives no value, as the unsigned subtraction would wrap to a huge span.
std::optional<double> spanMs(uint64_t from, uint64_t to) {
  if (from == 0 || to == 0 || to < from) return std::nullopt;
  return static_cast<double>(to - from) / 1000.0;
}

// A gnuplot string literal: single quotes take nothing literally but a
// doubled quote; a control character would end the command.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    // A title of it's becomes 'it''s'. The cast below keeps UTF-8 bytes from 0x80 up, which would
    // compare as negative where char is signed.
    if (c == '\'') {
      out += "''";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += '?';
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string legend(const std::string& series, const Distribution& d) {
  return series + " (p50 " + formatMillis(d.p50) + ", p99 " + formatMillis(d.p99) + ")";
}

// gnuplot runs inside the scratch directory on fixed file names, so no path
// given by the user becomes part of its script; the title is a literal.
std::string scriptFor(PlotFormat format, const std::string& title, const RunSummary& summary, bool latencies,
                      bool encodes) {
  // At least one of the two flags must be true, or the plot command has no series. Columns 1, 2
  // and 3 are seconds, latency and encode time, in the order plotLatency writes them.
  std::string script = std::string("set terminal ") + (format == PlotFormat::kSvg ? "svg" : "png") +
                       " size 1200,600\n"
                       "set output 'plot.out'\n"
                       "set datafile separator ','\n"
                       "set title " + quoted(title) + " noenhanced\n"
                       "set xlabel 'seconds since the first record'\n"
                       "set ylabel 'milliseconds'\n"
                       "set yrange [0:*]\n"
                       "set key below\n"
                       "plot ";
  // Points, not lines: a line would bridge an outage.
  const char* style = " with points pointtype 7 pointsize 0.6 title ";
  if (latencies) {
    script += "'latency.csv' using 1:2" + std::string(style) +
              quoted(legend("host send to client receipt", summary.sendToReceive)) + " noenhanced";
  }
  if (encodes) {
    // Both series belong to one plot command; the backslash continues it on the next line.
    if (latencies) script += ", \\\n     ";
    script += "'latency.csv' using 1:3" + std::string(style) + quoted(legend("encode", summary.encode)) + " noenhanced";
  }
  return script + "\n";
}

}  // namespace

// Only the last extension counts, and case matters: run.svg.png is a PNG, while run.SVG gives
// nullopt.
std::optional<PlotFormat> plotFormatOf(const fs::path& output) {
  const std::string extension = output.extension().string();
  if (extension == ".svg") return PlotFormat::kSvg;
  if (extension == ".png") return PlotFormat::kPng;
  return std::nullopt;
}

std::vector<LatencyPoint> latencyPoints(const MetricsTimeline& timeline) {
  std::vector<LatencyPoint> points;
  std::optional<uint64_t> first;
  // The earliest host time needs a pass of its own, since a later row may hold it. Host times
  // 5000000 and 7500000 become 0 and 2.5 seconds.
  for (const auto& [id, row] : timeline.frames()) {
    if (const uint64_t t = hostTimeOf(row); t != 0 && (!first || t < *first)) first = t;
  }
  for (const auto& [id, row] : timeline.frames()) {
    LatencyPoint point;
    point.latencyMs = spanMs(row.sentStart, row.receiveEnd);
    point.encodeMs = spanMs(row.encodeStart, row.encodeEnd);
    if (!point.latencyMs && !point.encodeMs) continue;
    // A point with either value has a nonzero host time, so the first pass has set the origin.
    point.seconds = static_cast<double>(hostTimeOf(row) - *first) / 1e6;
    points.push_back(point);
  }
  return points;
}

bool plotLatency(const MetricsTimeline& timeline, const std::string& title, PlotFormat format,
                 const fs::path& output, std::string& error) {
  const std::vector<LatencyPoint> points = latencyPoints(timeline);
  if (points.empty()) {
    error = "nothing to plot: no frame has a latency or an encode time";
    return false;
  }
  ScratchDir scratch;
  if (scratch.path.empty()) {
    error = "cannot make a scratch directory";
    return false;
  }
  {
    bool latencies = false, encodes = false;
    // Both streams live in this block so that they are flushed and closed before gnuplot reads the
    // files.
    std::ofstream data(scratch.path / "latency.csv");
    // The default six digits would round 1234.5678 seconds to 1234.57.
    data.precision(9);
    for (const LatencyPoint& point : points) {
      data << point.seconds << ',';
      // A missing value leaves its field empty, as in 1.5,,3.2, because a 0 would be drawn as a
      // measurement.
      if (point.latencyMs) data << *point.latencyMs;
      data << ',';
      if (point.encodeMs) data << *point.encodeMs;
      data << '\n';
      latencies = latencies || point.latencyMs;
      encodes = encodes || point.encodeMs;
    }
    std::ofstream script(scratch.path / "latency.gp");
    script << scriptFor(format, title, timeline.summarize(), latencies, encodes);
    if (!data || !script) {
      error = "cannot write the plot's input";
      return false;
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Changes directory in the child only, so a relative output path still resolves against this
  // process's own directory.
  posix_spawn_file_actions_addchdir_np(&actions, scratch.path.c_str());
  char program[] = "gnuplot";
  char script[] = "latency.gp";
  char* argv[] = {program, script, nullptr};
  pid_t pid = 0;
  // The error number is the return value, not errno.
  const int rc = posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = "gnuplot is not installed (" + std::system_category().message(rc) + ")";
    return false;
  }
  int status = 0;
  // A signal may interrupt the wait, which then starts again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "gnuplot failed";
    return false;
  }
  std::error_code ec;
  fs::copy_file(scratch.path / "plot.out", output, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot write " + output.string() + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace velto::tools
