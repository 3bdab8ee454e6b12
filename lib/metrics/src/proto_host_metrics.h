// Host metrics that turn each event into a HostFrameMetrics record, show it
// to the observers and queue it for "host_metrics.dat".
#pragma once

#include "host_metrics.h"
#include "proto_metrics_base.h"

namespace velto::remote {

// Each event costs one heap record, a few stores, the observer calls and one
// enqueue; no file work happens on the reporting thread.
class ProtoHostMetrics : public HostMetrics, public ProtoMetricsBase {
 public:
  ProtoHostMetrics();

  void UpstreamMessageReceived(UpstreamMessageId upstreamMessageId) override;
  void VideoSentStart(RenderedFrameId renderedFrameId, size_t videoSize, uint64_t targetDisplay) override;
  void VideoSentEnd(RenderedFrameId renderedFrameId, uint64_t packetsDropped) override;
  void LayerCommitStart(RenderedFrameId renderedFrameId, float queueDepth) override;
  void FrameEncodeStart(RenderedFrameId renderedFrameId) override;
  void FrameEncodeEnd(RenderedFrameId renderedFrameId) override;
  void EngineWaitFrameStart(RenderedFrameId appFrameId) override;
  void EngineWaitFrameEnd(RenderedFrameId appFrameId) override;
  void EngineBeginFrame(RenderedFrameId appFrameId) override;
  void EngineEndFrame(RenderedFrameId appFrameId) override;
  void EngineFrameDiscarded(RenderedFrameId appFrameId) override;
  void EngineGpuWorkDone(RenderedFrameId appFrameId) override;
  void EngineFrameLatch(RenderedFrameId appFrameId, RenderedFrameId renderedFrameId) override;
  MetricsStorageIfc* getStorageInterface() override;
  // Shown to no observer, and written to this side's file.
  void appendClientFrameMetrics(const ClientFrameMetrics& record) override;

 private:
  void observeStats(const HostFrameMetrics& record);
  void report(std::unique_ptr<HostFrameMetrics> record);

  // Records with one timestamp besides their frame id.
  using Setter = void (HostFrameMetrics::*)(uint64_t);
  void reportFrame(RenderedFrameId renderedFrameId, Setter setNow);
  void reportAppFrame(RenderedFrameId appFrameId, Setter setNow);
};

}  // namespace velto::remote
