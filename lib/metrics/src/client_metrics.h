// The display device's sink for per-frame timing events.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>

#include "export.h"
#include "frame_stats_observer.h"
#include "metrics_storage_ifc.h"
#include "type_safe_id.h"
#include "velto_remote.pb.h"

namespace velto::remote {

// The transport reports the events it sees itself; the application reports
// the others. Implementations: the recording ProtoClientMetrics and the no-op
// NullClientMetrics.
//
// The observer sets take no lock: add and remove observers only before any
// event can be reported (before the transport is started).
class VELTO_REMOTE_EXPORT ClientMetrics {
 public:
  ClientMetrics() = default;
  virtual ~ClientMetrics();
  ClientMetrics(const ClientMetrics&) = delete;
  ClientMetrics& operator=(const ClientMetrics&) = delete;

  // Observers are held once each (keyed by address) and called in ascending
  // order of address. An empty pointer is ignored.
  void addObserver(std::shared_ptr<ClientFrameStatsObserver> observer);
  void removeObserver(const std::shared_ptr<ClientFrameStatsObserver>& observer);
  // Observers of the host records that the application appends.
  void addHostObserver(std::shared_ptr<HostFrameStatsObserver> observer);
  void removeHostObserver(const std::shared_ptr<HostFrameStatsObserver>& observer);

  // Reported by the client transport.
  virtual void UpstreamMessageSent(UpstreamMessageId upstreamMessageId) = 0;
  // `receiveStart`: when the message's length prefix arrived (stream) or when
  // it was parsed (datagram).
  virtual void VideoReceiveEnd(RenderedFrameId renderedFrameId, size_t videoSize,
                               UpstreamMessageId upstreamMessageId,
                               std::chrono::steady_clock::time_point receiveStart) = 0;

  // Reported by the application.
  virtual void FrameDecodeStart(RenderedFrameId renderedFrameId) = 0;
  virtual void FrameDecodeEnd(RenderedFrameId renderedFrameId) = 0;
  virtual void FrameRenderStart(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId,
                                std::chrono::steady_clock::time_point predictedDisplay) = 0;
  virtual void FrameRenderEnd(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) = 0;
  virtual void FrameDisplayStart(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) = 0;
  virtual void FrameDisplayEnd(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) = 0;
  // An implementation may take over the pointed-to objects; one that does
  // not leaves them with the caller.
  virtual void FrameGraphicsInfo(ScanoutFrameId scanoutFrameId,
                                 std::unique_ptr<GraphicsClientPerformanceInfo>&& perfInfo) = 0;
  virtual void FrameGraphicsSessionTimingData(
      ScanoutFrameId scanoutFrameId, std::unique_ptr<GraphicsSessionCompositorTimingData>&& compositorTiming,
      std::unique_ptr<GraphicsSessionClientTimingData>&& clientTiming) = 0;
  virtual void audioBufferWaitEnd(std::chrono::microseconds waitTime) = 0;
  virtual void audioFrameWaitEnd(std::chrono::microseconds waitTime) = 0;
  virtual void audioFrameDrop(std::chrono::microseconds waitTime) = 0;
  virtual void headposePredictedVariation(RenderedFrameId renderedFrameId, float metres, float radians) = 0;
  virtual void headposeReprojectionVariation(RenderedFrameId renderedFrameId, float metres, float radians) = 0;

  // The storage of this object, or nullptr when it has none. The transport
  // clears a non-null storage on each new connection.
  virtual MetricsStorageIfc* getStorageInterface() = 0;
  // A host record that the application received from the host.
  virtual void appendHostFrameMetrics(const HostFrameMetrics& record) = 0;

 protected:
  // Declared in this order so that destruction releases hostObservers first.
  std::set<std::shared_ptr<ClientFrameStatsObserver>> observers;
  std::set<std::shared_ptr<HostFrameStatsObserver>> hostObservers;
};

}  // namespace velto::remote
