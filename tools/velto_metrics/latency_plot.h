// Draws latency per frame as a PNG with gnuplot, when gnuplot is installed.
#pragma once

#include <filesystem>
#include <string>

#include "metrics_timeline.h"

namespace velto::tools {

// Writes the plot to `output`. False with a reason in `error` when gnuplot
// is missing or fails, or the file cannot be written.
bool plotLatency(const MetricsTimeline& timeline, const std::filesystem::path& output, std::string& error);

}  // namespace velto::tools
