// Carries the display device's metrics records to the host, batched into
// upstream datagrams.
#pragma once

#include <memory>

#include "frame_stats_observer.h"
#include "metrics_link.h"
#include "transport_client.h"
#include "velto_remote.pb.h"

namespace velto::remote {

struct ClientMetricsLinkSide {
  using Observer = ClientFrameStatsObserver;
  using Record = ClientFrameMetrics;
  using Transport = TransportClient;
  using Batch = UpstreamMessage;

  static bool isPeerConnected(TransportClient& transport) { return transport.isConnected(); }
  static google::protobuf::RepeatedPtrField<ClientFrameMetrics>& records(UpstreamMessage& batch) {
    return *batch.mutable_client_frame_metrics();
  }
  // The result is not used: a refused batch is lost like any datagram.
  static void send(TransportClient& transport, std::unique_ptr<UpstreamMessage> batch) {
    transport.sendUnreliably(*batch);
  }
};

extern template class MetricsLink<ClientMetricsLinkSide>;

// Registered as an observer of the client metrics; holds the transport
// weakly and, from its sending thread's start, strongly until destruction.
class ClientMetricsLink : public MetricsLink<ClientMetricsLinkSide> {
 public:
  explicit ClientMetricsLink(std::weak_ptr<TransportClient> transport);
};

}  // namespace velto::remote
