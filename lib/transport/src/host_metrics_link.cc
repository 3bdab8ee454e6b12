/*
 * Emits the host link's template members once; includers of the header link against them.
 */
#include "host_metrics_link.h"

namespace velto::remote {

template class MetricsLink<HostMetricsLinkSide>;

HostMetricsLink::HostMetricsLink(std::weak_ptr<TransportHost> transport)
    : MetricsLink<HostMetricsLinkSide>(std::move(transport)) {}

}  // namespace velto::remote
