// The rendering machine's sink for per-frame timing events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "export.h"
#include "frame_stats_observer.h"
#include "metrics_storage_ifc.h"
#include "type_safe_id.h"
#include "velto_remote.pb.h"

namespace velto::remote {

// The host transport and the video encoder report the events they see
// themselves; the application reports the others. Implementations: the
// recording ProtoHostMetrics and the no-op NullHostMetrics.
//
// The observer set takes no lock: add and remove observers only before any
// event can be reported (before the transport and the encoder are started).
class VELTO_REMOTE_EXPORT HostMetrics {
 public:
  HostMetrics() = default;
  virtual ~HostMetrics();
  HostMetrics(const HostMetrics&) = delete;
  HostMetrics& operator=(const HostMetrics&) = delete;

  // Observers are held once each (keyed by address) and called in ascending
  // order of address. An empty pointer is ignored.
  void addObserver(std::shared_ptr<HostFrameStatsObserver> observer);
  void removeObserver(const std::shared_ptr<HostFrameStatsObserver>& observer);

  // Reported by the host transport.
  virtual void UpstreamMessageReceived(UpstreamMessageId upstreamMessageId) = 0;
  // `targetDisplay` in microseconds.
  virtual void VideoSentStart(RenderedFrameId renderedFrameId, size_t videoSize, uint64_t targetDisplay) = 0;
  // `packetsDropped`: packets the connection lost since the previous report.
  virtual void VideoSentEnd(RenderedFrameId renderedFrameId, uint64_t packetsDropped) = 0;

  // Reported by the application.
  virtual void LayerCommitStart(RenderedFrameId renderedFrameId, float queueDepth) = 0;

  // Reported by the video encoder on its encode thread.
  virtual void FrameEncodeStart(RenderedFrameId renderedFrameId) = 0;
  virtual void FrameEncodeEnd(RenderedFrameId renderedFrameId) = 0;

  // Reported by the application.
  virtual void EngineWaitFrameStart(RenderedFrameId appFrameId) = 0;
  virtual void EngineWaitFrameEnd(RenderedFrameId appFrameId) = 0;
  virtual void EngineBeginFrame(RenderedFrameId appFrameId) = 0;
  virtual void EngineEndFrame(RenderedFrameId appFrameId) = 0;
  virtual void EngineFrameDiscarded(RenderedFrameId appFrameId) = 0;
  virtual void EngineGpuWorkDone(RenderedFrameId appFrameId) = 0;
  virtual void EngineFrameLatch(RenderedFrameId appFrameId, RenderedFrameId renderedFrameId) = 0;

  // The storage of this object, or nullptr when it has none. The transport
  // clears a non-null storage on each new connection.
  virtual MetricsStorageIfc* getStorageInterface() = 0;
  // A client record that the application received from the client.
  virtual void appendClientFrameMetrics(const ClientFrameMetrics& record) = 0;

 protected:
  std::set<std::shared_ptr<HostFrameStatsObserver>> observers;
};

}  // namespace velto::remote
