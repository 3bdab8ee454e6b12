// Metrics that record nothing, handed out when there is nowhere to write, so
// that no caller needs a null check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client_metrics.h"
#include "host_metrics.h"

namespace velto::remote {

// Every event returns at once without calling any observer. Pointers passed
// by rvalue reference are left with the caller.
class NullClientMetrics : public ClientMetrics {
 public:
  NullClientMetrics() = default;

  // Parameters are unnamed because nothing reads them. An event added to ClientMetrics as a pure
  // virtual needs an empty override here as well, or the factory can no longer construct this
  // class.
  void UpstreamMessageSent(UpstreamMessageId) override {}
  void VideoReceiveEnd(RenderedFrameId, size_t, UpstreamMessageId, std::chrono::steady_clock::time_point) override {}
  void FrameDecodeStart(RenderedFrameId) override {}
  void FrameDecodeEnd(RenderedFrameId) override {}
  void FrameRenderStart(RenderedFrameId, ScanoutFrameId, std::chrono::steady_clock::time_point) override {}
  void FrameRenderEnd(RenderedFrameId, ScanoutFrameId) override {}
  void FrameDisplayStart(RenderedFrameId, ScanoutFrameId) override {}
  void FrameDisplayEnd(RenderedFrameId, ScanoutFrameId) override {}
  // The argument still owns its object afterwards, whereas ProtoClientMetrics moves it into its
  // record, so code after the call must expect the pointer to be either full or empty.
  void FrameGraphicsInfo(ScanoutFrameId, std::unique_ptr<GraphicsClientPerformanceInfo>&&) override {}
  void FrameGraphicsSessionTimingData(ScanoutFrameId, std::unique_ptr<GraphicsSessionCompositorTimingData>&&,
                                      std::unique_ptr<GraphicsSessionClientTimingData>&&) override {}
  void audioBufferWaitEnd(std::chrono::microseconds) override {}
  void audioFrameWaitEnd(std::chrono::microseconds) override {}
  void audioFrameDrop(std::chrono::microseconds) override {}
  void headposePredictedVariation(RenderedFrameId, float, float) override {}
  void headposeReprojectionVariation(RenderedFrameId, float, float) override {}
  // There is no queue, file or writer thread behind this class, so callers must test for null
  // before calling clearStorage.
  MetricsStorageIfc* getStorageInterface() override { return nullptr; }
  void appendHostFrameMetrics(const HostFrameMetrics&) override {}
};

// Host counterpart of NullClientMetrics. addObserver still works through the base class and keeps
// an observer alive until it is removed or this object is destroyed, but no event reaches it. The
// overrides touch no state, so they may be called from several threads at once.
class NullHostMetrics : public HostMetrics {
 public:
  NullHostMetrics() = default;

  void UpstreamMessageReceived(UpstreamMessageId) override {}
  void VideoSentStart(RenderedFrameId, size_t, uint64_t) override {}
  void VideoSentEnd(RenderedFrameId, uint64_t) override {}
  void LayerCommitStart(RenderedFrameId, float) override {}
  void FrameEncodeStart(RenderedFrameId) override {}
  void FrameEncodeEnd(RenderedFrameId) override {}
  void EngineWaitFrameStart(RenderedFrameId) override {}
  void EngineWaitFrameEnd(RenderedFrameId) override {}
  void EngineBeginFrame(RenderedFrameId) override {}
  void EngineEndFrame(RenderedFrameId) override {}
  void EngineFrameDiscarded(RenderedFrameId) override {}
  void EngineGpuWorkDone(RenderedFrameId) override {}
  void EngineFrameLatch(RenderedFrameId, RenderedFrameId) override {}
  MetricsStorageIfc* getStorageInterface() override { return nullptr; }
  // The record is neither copied nor kept, so the caller may reuse it at once.
  void appendClientFrameMetrics(const ClientFrameMetrics&) override {}
};

}  // namespace velto::remote
