// Draws latency per frame over time with gnuplot, when gnuplot is installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "metrics_timeline.h"

namespace velto::tools {

enum class PlotFormat { kSvg, kPng };

// The format that the output's extension names (".svg", ".png"); nullopt
// for any other.
std::optional<PlotFormat> plotFormatOf(const std::filesystem::path& output);

// One frame as the plot shows it: its host time in seconds since the
// earliest host time of the timeline (so that an outage is a gap), and its
// latency and encode time in milliseconds where both ends are known.
struct LatencyPoint {
  double seconds = 0;
  std::optional<double> latencyMs;  // host send to client receipt
  std::optional<double> encodeMs;
};

// The frames that have a latency or an encode time, in frame order.
std::vector<LatencyPoint> latencyPoints(const MetricsTimeline& timeline);

// Writes the plot to `output` in `format`, with `title` above it and each
// series' p50 and p99 in the legend. False with a reason in `error` when no
// frame has anything to plot, gnuplot is missing or fails, or the file
// cannot be written.
bool plotLatency(const MetricsTimeline& timeline, const std::string& title, PlotFormat format,
                 const std::filesystem::path& output, std::string& error);

}  // namespace velto::tools
