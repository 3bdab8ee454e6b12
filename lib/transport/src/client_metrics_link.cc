/*
 * Instantiates the client side's link template here, since the header's extern declaration
 * suppresses it elsewhere.
 */
#include "client_metrics_link.h"

namespace velto::remote {

template class MetricsLink<ClientMetricsLinkSide>;

ClientMetricsLink::ClientMetricsLink(std::weak_ptr<TransportClient> transport)
    : MetricsLink<ClientMetricsLinkSide>(std::move(transport)) {}

}  // namespace velto::remote
