/*
 * Builds the end-of-run report from the metrics files on disk. The rotated copies and the current
 * file go into one timeline, whose summary is printed indented under a heading. The file checks
 * take an error_code, so a missing file shows up in the result instead of as an exception.
 */
#include "metrics_report.h"

#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "metrics_timeline.h"

namespace velto::examples {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> recordFilesOf(const fs::path& current) {
  std::vector<fs::path> files;
  for (int rotation = 1; rotation <= 6; ++rotation) {
    fs::path rotated = current;
    rotated += "." + std::to_string(rotation);
    std::error_code error;
    // Gaps in the numbering are skipped, while the current file is added below without a check and
    // so is always handed to the reader.
    if (fs::is_regular_file(rotated, error)) files.push_back(rotated);
  }
  files.push_back(current);
  return files;
}

}  // namespace

void letMetricsWriterDrain() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

void printMetricsSection(std::ostream& out, const fs::path& current, const std::string& contents,
                         uint64_t connections) {
  out << "  read back from the metrics files (" << contents << "):\n";
  tools::MetricsTimeline timeline;
  std::vector<tools::FileInfo> files;
  for (const fs::path& file : recordFilesOf(current)) files.push_back(timeline.addFile(file));
  // The summary is rendered to a string first so that each of its lines can be indented.
  std::ostringstream text;
  tools::printSummary(text, files, timeline.summarize());
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) out << "    " << line << '\n';
  if (connections > 1) {
    out << "  (the transport empties the metrics at each new connection: the files hold the last one)\n";
  }
}

std::string describeFile(const fs::path& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  if (error) return path.string() + " (not written)";
  return path.string() + " (" + std::to_string(size) + " bytes)";
}

}  // namespace velto::examples
