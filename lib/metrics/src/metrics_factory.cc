/*
 * Hands each side a recording or a discarding sink, depending on whether an output directory is
 * known. An unknown directory gives a no-op object, but a known one whose file cannot be opened
 * gives an empty pointer, so callers still have to test the result. The client passes its
 * directory in, while the host derives one from the system temporary directory.
 */
#include "metrics_factory.h"

#include <filesystem>
#include <system_error>

#include "log.h"
#include "null_metrics.h"
#include "private_files.h"
#include "proto_client_metrics.h"
#include "proto_host_metrics.h"

namespace velto::remote {

namespace {

// Opens the recording metrics' file in `directory`; empty on failure.
template <typename Metrics, typename Interface>
std::unique_ptr<Interface> openRecording(const std::string& directory, const char* function, int line) {
  _stub_log(kTagMetrics, kLogInfo, "Metrics output path: %s", directory.c_str());
  auto metrics = std::make_unique<Metrics>();
  // True deletes this sink's files from earlier runs before the new one is created, so each start
  // records from empty.
  if (!metrics->openFile(directory, true)) {
    _stub_log(kTagMetrics, kLogError, "%s(%d): Failed to open metrics file.", function, line);
    // The metrics object is destroyed here; with no writer started, its destructor has nothing to
    // join.
    return nullptr;
  }
  return metrics;
}

}  // namespace

std::unique_ptr<ClientMetrics> MetricsFactory::createClientMetrics(const std::string& directory) {
  if (directory.empty()) {
    _stub_log(kTagMetrics, kLogError, "%s(%d): Metrics won't be registered - no output path provided.", __func__, __LINE__);
    return std::make_unique<NullClientMetrics>();
  }
  return openRecording<ProtoClientMetrics, ClientMetrics>(directory, __func__, __LINE__);
}

std::unique_ptr<HostMetrics> MetricsFactory::createHostMetrics() {
  const std::string directory = readMetricsOutputPath();
  if (directory.empty()) {
    _stub_log(kTagMetrics, kLogError, "%s(%d): Metrics won't be registered - no output path provided.", __func__, __LINE__);
    return std::make_unique<NullHostMetrics>();
  }
  return openRecording<ProtoHostMetrics, HostMetrics>(directory, __func__, __LINE__);
}

std::string readMetricsOutputPath() {
  constexpr char kRelativeMetricsLocationInTemp[] = "brightfen/remote_render/metrics";
  std::error_code ec;
  const std::filesystem::path temp = systemTempDirectory(ec);
  if (ec) {
    _stub_log(kTagMetrics, kLogError, "%s(%d): Error while reading temporary directory location: (%d) %s", __func__, __LINE__, ec.value(), ec.message().c_str());
    return {};
  }
  return (temp / kRelativeMetricsLocationInTemp).string();
}

}  // namespace velto::remote
