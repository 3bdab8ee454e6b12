// velto_metrics: reads metrics record files and reports on them.
//   velto_metrics summary FILE...               figures of the run on the terminal
//   velto_metrics csv FILE...                   one row per frame, for a spreadsheet
//   velto_metrics plot OUT.svg|OUT.png FILE...  latency per frame over time, drawn by gnuplot
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "latency_plot.h"
#include "metrics_timeline.h"

namespace {

using namespace velto::tools;

// Exit statuses; the usage documents them.
constexpr int kWhole = 0;
constexpr int kError = 1;
constexpr int kUsage = 2;
constexpr int kDamaged = 3;

int usage() {
  std::cerr << "usage: velto_metrics summary FILE...\n"
               "       velto_metrics csv FILE...\n"
               "       velto_metrics plot OUT.svg|OUT.png FILE...\n"
               "exit status:\n"
               "  0  every file was read whole\n"
               "  1  a file cannot be read or holds no metrics record, or the plot failed\n"
               "     (the output covers the other files)\n"
               "  2  wrong usage\n"
               "  3  a file ends inside a gzip member or holds damaged records: the output\n"
               "     covers the records before the fault, and a warning names the file\n";
  return kUsage;
}

// Says what is wrong with `file` on standard error; returns its status.
int report(const FileInfo& file) {
  switch (conditionOf(file)) {
    case FileCondition::kWhole:
      return kWhole;
    case FileCondition::kDamaged:
      std::cerr << "velto_metrics: warning: " << file.path.string() << ": " << faultsOf(file)
                << " (the output holds the records before the fault)\n";
      return kDamaged;
    case FileCondition::kUnusable:
      if (!file.scan.opened) {
        std::cerr << "velto_metrics: cannot open " << file.path.string() << ": " << unusableReason(file) << '\n';
      } else {
        std::cerr << "velto_metrics: " << file.path.string() << " " << unusableReason(file) << '\n';
      }
      return kError;
  }
  return kError;
}

// An error outweighs damage, damage a whole file.
int worse(int a, int b) {
  const auto rank = [](int status) { return status == kError ? 2 : status == kDamaged ? 1 : 0; };
  return rank(a) >= rank(b) ? a : b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const int firstFile = command == "plot" ? 3 : 2;
  if ((command != "summary" && command != "csv" && command != "plot") || argc <= firstFile) return usage();
  std::optional<PlotFormat> format;
  if (command == "plot" && !(format = plotFormatOf(argv[2]))) {
    std::cerr << "velto_metrics: " << argv[2] << ": the plot's format comes from its extension, .svg or .png\n";
    return kUsage;
  }

  MetricsTimeline timeline;
  std::vector<FileInfo> files;
  std::string usable;  // the names of the files that gave records
  int status = kWhole;
  for (int i = firstFile; i < argc; ++i) {
    files.push_back(timeline.addFile(argv[i]));
    const int fileStatus = report(files.back());
    status = worse(status, fileStatus);
    if (fileStatus != kError) usable += (usable.empty() ? "" : ", ") + files.back().path.string();
  }
  if (usable.empty()) return kError;

  if (command == "summary") {
    printSummary(std::cout, files, timeline.summarize());
  } else if (command == "csv") {
    writeCsv(std::cout, timeline);
  } else {
    std::string error;
    if (!plotLatency(timeline, "latency per frame: " + usable, *format, argv[2], error)) {
      std::cerr << "velto_metrics: " << error << '\n';
      return kError;
    }
  }
  return status;
}
