/*
 * Stamps each host event with the local clock, wraps it in a record of its own, shows that to the
 * observers and queues it for the writer of ProtoMetricsBase. Two numberings run through it:
 * engine events carry an app frame id, encoding and sending events a rendered frame id.
 * EngineFrameLatch is the one event that stores both, and so links the two series. Timestamps
 * taken here are microseconds of a steady clock with an arbitrary origin, so they cannot be
 * subtracted from client times directly.
 */
#include "proto_host_metrics.h"

#include <utility>

#include "record_fields.h"

namespace velto::remote {

namespace {
std::unique_ptr<HostFrameMetrics> newRecord() { return std::make_unique<HostFrameMetrics>(); }
}  // namespace

// Differs from the client's file name so that the clean-up of one sink leaves the files of the
// other alone.
ProtoHostMetrics::ProtoHostMetrics() : ProtoMetricsBase("host_metrics.dat") {}

void ProtoHostMetrics::observeStats(const HostFrameMetrics& record) {
  for (const auto& observer : observers) observer->observe(record);
}

void ProtoHostMetrics::report(std::unique_ptr<HostFrameMetrics> record) {
  // Must precede write, which takes the record away from this thread.
  observeStats(*record);
  write(std::move(record));
}

void ProtoHostMetrics::reportFrame(RenderedFrameId renderedFrameId, Setter setNow) {
  auto record = newRecord();
  record->set_rendered_frame_id(low32(renderedFrameId));
  ((*record).*setNow)(getCurrentTimestamp());
  report(std::move(record));
}

// Like reportFrame, but the id goes into the app frame field; the same number in the two fields
// need not mean the same frame.
void ProtoHostMetrics::reportAppFrame(RenderedFrameId appFrameId, Setter setNow) {
  auto record = newRecord();
  record->set_app_frame_id(low32(appFrameId));
  ((*record).*setNow)(getCurrentTimestamp());
  report(std::move(record));
}

void ProtoHostMetrics::UpstreamMessageReceived(UpstreamMessageId upstreamMessageId) {
  auto record = newRecord();
  record->set_upstream_message_id(get(upstreamMessageId));
  record->set_upstream_message_received_t(getCurrentTimestamp());
  report(std::move(record));
}

void ProtoHostMetrics::VideoSentStart(RenderedFrameId renderedFrameId, size_t videoSize, uint64_t targetDisplay) {
  auto record = newRecord();
  record->set_rendered_frame_id(low32(renderedFrameId));
  record->set_video_sent_start_t(getCurrentTimestamp());
  record->set_video_size(low32(videoSize));
  record->set_target_display_t(targetDisplay);
  report(std::move(record));
}

void ProtoHostMetrics::VideoSentEnd(RenderedFrameId renderedFrameId, uint64_t packetsDropped) {
  auto record = newRecord();
  record->set_rendered_frame_id(low32(renderedFrameId));
  record->set_video_sent_end_t(getCurrentTimestamp());
  // A count since the previous report, so a reader adds the values up to get the total: reports of
  // 3, 0 and 2 mean 5 lost packets.
  record->set_video_stream_packets_dropped(packetsDropped);
  report(std::move(record));
}

void ProtoHostMetrics::LayerCommitStart(RenderedFrameId renderedFrameId, float queueDepth) {
  auto record = newRecord();
  record->set_rendered_frame_id(low32(renderedFrameId));
  record->set_layer_commit_start_t(getCurrentTimestamp());
  record->set_video_stream_queue_depth(queueDepth);
  report(std::move(record));
}

void ProtoHostMetrics::FrameEncodeStart(RenderedFrameId renderedFrameId) {
  reportFrame(renderedFrameId, &HostFrameMetrics::set_encode_start_t);
}

void ProtoHostMetrics::FrameEncodeEnd(RenderedFrameId renderedFrameId) {
  reportFrame(renderedFrameId, &HostFrameMetrics::set_encode_end_t);
}

void ProtoHostMetrics::EngineWaitFrameStart(RenderedFrameId appFrameId) {
  reportAppFrame(appFrameId, &HostFrameMetrics::set_engine_wait_frame_start_t);
}

void ProtoHostMetrics::EngineWaitFrameEnd(RenderedFrameId appFrameId) {
  reportAppFrame(appFrameId, &HostFrameMetrics::set_engine_wait_frame_end_t);
}

void ProtoHostMetrics::EngineBeginFrame(RenderedFrameId appFrameId) {
  reportAppFrame(appFrameId, &HostFrameMetrics::set_engine_begin_frame_t);
}

void ProtoHostMetrics::EngineEndFrame(RenderedFrameId appFrameId) {
  reportAppFrame(appFrameId, &HostFrameMetrics::set_engine_end_frame_t);
}

void ProtoHostMetrics::EngineFrameDiscarded(RenderedFrameId appFrameId) {
  reportAppFrame(appFrameId, &HostFrameMetrics::set_engine_frame_discarded_t);
}

void ProtoHostMetrics::EngineGpuWorkDone(RenderedFrameId appFrameId) {
  reportAppFrame(appFrameId, &HostFrameMetrics::set_engine_gpu_work_done_t);
}

void ProtoHostMetrics::EngineFrameLatch(RenderedFrameId appFrameId, RenderedFrameId renderedFrameId) {
  auto record = newRecord();
  record->set_app_frame_id(low32(appFrameId));
  record->set_rendered_frame_id(low32(renderedFrameId));
  record->set_frame_latch_t(getCurrentTimestamp());
  report(std::move(record));
}

MetricsStorageIfc* ProtoHostMetrics::getStorageInterface() { return static_cast<ProtoMetricsBase*>(this); }

void ProtoHostMetrics::appendClientFrameMetrics(const ClientFrameMetrics& record) {
  // Copied because the queue keeps its records beyond this call. The file then holds both kinds,
  // told apart by the type number that writeStream puts before each record.
  write(std::make_unique<ClientFrameMetrics>(record));
}

}  // namespace velto::remote
