// Picks the metrics implementation and its output directory for each side.
#pragma once

#include <memory>
#include <string>

#include "client_metrics.h"
#include "export.h"
#include "host_metrics.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT MetricsFactory {
 public:
  MetricsFactory() = delete;

  // No-op metrics for an empty `directory`; otherwise recording metrics with
  // their file open in `directory` and their writer running. Empty when the
  // file could not be opened.
  static std::unique_ptr<ClientMetrics> createClientMetrics(const std::string& directory);
  // The same for the host, in readMetricsOutputPath(); no-op metrics when
  // the temporary directory cannot be determined.
  static std::unique_ptr<HostMetrics> createHostMetrics();
};

// The host's metrics directory below the system temporary directory; empty
// (after an error line) when that cannot be determined. Creates nothing.
VELTO_REMOTE_EXPORT std::string readMetricsOutputPath();

}  // namespace velto::remote
