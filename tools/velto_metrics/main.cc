// velto_metrics: reads metrics record files and reports on them.
//   velto_metrics summary FILE...        figures of the run on the terminal
//   velto_metrics csv FILE...            one row per frame, for a spreadsheet
//   velto_metrics plot OUT.png FILE...   latency per frame, drawn by gnuplot
#include <cstring>
#include <iostream>
#include <vector>

#include "latency_plot.h"
#include "metrics_timeline.h"

namespace {

int usage() {
  std::cerr << "usage: velto_metrics summary FILE...\n"
               "       velto_metrics csv FILE...\n"
               "       velto_metrics plot OUT.png FILE...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velto::tools;
  if (argc < 3) return usage();
  const std::string command = argv[1];
  const int firstFile = command == "plot" ? 3 : 2;
  if ((command != "summary" && command != "csv" && command != "plot") || argc <= firstFile) return usage();

  MetricsTimeline timeline;
  std::vector<FileInfo> files;
  bool allOpened = true;
  for (int i = firstFile; i < argc; ++i) {
    files.push_back(timeline.addFile(argv[i]));
    if (!files.back().scan.opened) {
      std::cerr << "velto_metrics: cannot open " << argv[i] << ": " << std::strerror(errno) << '\n';
      allOpened = false;
    }
  }

  if (command == "summary") {
    printSummary(std::cout, files, timeline.summarize());
  } else if (command == "csv") {
    writeCsv(std::cout, timeline);
  } else {
    std::string error;
    if (!plotLatency(timeline, argv[2], error)) {
      std::cerr << "velto_metrics: " << error << '\n';
      return 1;
    }
  }
  return allOpened ? 0 : 1;
}
