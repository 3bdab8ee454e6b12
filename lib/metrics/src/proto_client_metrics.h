// Client metrics that turn each event into a ClientFrameMetrics record, show
// it to the observers and queue it for "client_metrics.dat".
#pragma once

#include "client_metrics.h"
#include "proto_metrics_base.h"

namespace velto::remote {

// Each event costs one heap record, a few stores, the observer calls and one
// enqueue; no file work happens on the reporting thread.
class ProtoClientMetrics : public ClientMetrics, public ProtoMetricsBase {
 public:
  ProtoClientMetrics();

  void UpstreamMessageSent(UpstreamMessageId upstreamMessageId) override;
  void VideoReceiveEnd(RenderedFrameId renderedFrameId, size_t videoSize, UpstreamMessageId upstreamMessageId,
                       std::chrono::steady_clock::time_point receiveStart) override;
  void FrameDecodeStart(RenderedFrameId renderedFrameId) override;
  void FrameDecodeEnd(RenderedFrameId renderedFrameId) override;
  void FrameRenderStart(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId,
                        std::chrono::steady_clock::time_point predictedDisplay) override;
  void FrameRenderEnd(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) override;
  void FrameDisplayStart(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) override;
  void FrameDisplayEnd(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) override;
  // Takes over the sub-records; the caller's pointers are left empty.
  void FrameGraphicsInfo(ScanoutFrameId scanoutFrameId,
                         std::unique_ptr<GraphicsClientPerformanceInfo>&& perfInfo) override;
  void FrameGraphicsSessionTimingData(ScanoutFrameId scanoutFrameId,
                                      std::unique_ptr<GraphicsSessionCompositorTimingData>&& compositorTiming,
                                      std::unique_ptr<GraphicsSessionClientTimingData>&& clientTiming) override;
  void audioBufferWaitEnd(std::chrono::microseconds waitTime) override;
  void audioFrameWaitEnd(std::chrono::microseconds waitTime) override;
  void audioFrameDrop(std::chrono::microseconds waitTime) override;
  void headposePredictedVariation(RenderedFrameId renderedFrameId, float metres, float radians) override;
  void headposeReprojectionVariation(RenderedFrameId renderedFrameId, float metres, float radians) override;
  MetricsStorageIfc* getStorageInterface() override;
  // Shown to the host-record observers only, and written to this side's file.
  void appendHostFrameMetrics(const HostFrameMetrics& record) override;

 private:
  void observeStats(const ClientFrameMetrics& record);
  void observeStats(const HostFrameMetrics& record);
  void report(std::unique_ptr<ClientFrameMetrics> record);

  // Records with one timestamp or duration field besides their ids.
  using Setter = void (ClientFrameMetrics::*)(uint64_t);
  void reportFrame(RenderedFrameId renderedFrameId, Setter setNow);
  void reportScanout(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId, Setter setNow);
  void reportWait(std::chrono::microseconds waitTime, Setter setWait);
};

}  // namespace velto::remote
