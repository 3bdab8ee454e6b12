// Carries the host's metrics records to the client, batched into
// downstream datagrams.
#pragma once

#include <memory>

#include "frame_stats_observer.h"
#include "metrics_link.h"
#include "transport_host.h"
#include "velto_remote.pb.h"

namespace velto::remote {

struct HostMetricsLinkSide {
  using Observer = HostFrameStatsObserver;
  using Record = HostFrameMetrics;
  using Transport = TransportHost;
  using Batch = DownstreamMessage;

  static bool isPeerConnected(TransportHost& transport) { return transport.isClientConnected(); }
  static google::protobuf::RepeatedPtrField<HostFrameMetrics>& records(DownstreamMessage& batch) {
    return *batch.mutable_host_frame_metrics();
  }
  // The result is not used: a refused batch is lost like any datagram.
  static void send(TransportHost& transport, std::unique_ptr<DownstreamMessage> batch) {
    transport.sendUnreliably(std::move(batch));
  }
};

extern template class MetricsLink<HostMetricsLinkSide>;

// Registered as an observer of the host metrics; holds the transport weakly
// and, from its sending thread's start, strongly until destruction.
class HostMetricsLink : public MetricsLink<HostMetricsLinkSide> {
 public:
  explicit HostMetricsLink(std::weak_ptr<TransportHost> transport);
};

}  // namespace velto::remote
