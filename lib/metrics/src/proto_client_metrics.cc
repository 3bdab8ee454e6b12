/*
 * Turns each client event into a small record of its own that carries just the fields the event
 * knows; the ids, where an event has them, tie the pieces of a frame together. Events fill a
 * record directly or through a shared helper, and report then shows it to the observers on the
 * calling thread and moves it into the queue of ProtoMetricsBase, whose writer thread puts it in
 * the file. The observer sets are walked without a lock, so they must not change while events
 * arrive.
 */
#include "proto_client_metrics.h"

#include <utility>

#include "record_fields.h"

namespace velto::remote {

namespace {
std::unique_ptr<ClientFrameMetrics> newRecord() { return std::make_unique<ClientFrameMetrics>(); }
}  // namespace

// The name is also the stem of the rotated files and backups and what removeOldMetrics matches, so
// it must differ from the host's if both share a directory.
ProtoClientMetrics::ProtoClientMetrics() : ProtoMetricsBase("client_metrics.dat") {}

void ProtoClientMetrics::observeStats(const ClientFrameMetrics& record) {
  for (const auto& observer : observers) observer->observe(record);
}

// Overload resolution on the record type picks the observer set, so a host record never reaches
// the client observers.
void ProtoClientMetrics::observeStats(const HostFrameMetrics& record) {
  for (const auto& observer : hostObservers) observer->observe(record);
}

void ProtoClientMetrics::report(std::unique_ptr<ClientFrameMetrics> record) {
  // Observers come first because write gives the record away: after the enqueue the writer thread
  // may serialize and free it at any moment.
  observeStats(*record);
  write(std::move(record));
}

// setNow points to the generated setter of one time field, so events that differ only in that
// field share this body. The clock is read before the observers run, which keeps their cost out of
// the timestamp.
void ProtoClientMetrics::reportFrame(RenderedFrameId renderedFrameId, Setter setNow) {
  auto record = newRecord();
  ((*record).*setNow)(getCurrentTimestamp());
  record->set_rendered_frame_id(low32(renderedFrameId));
  report(std::move(record));
}

void ProtoClientMetrics::reportScanout(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId,
                                       Setter setNow) {
  auto record = newRecord();
  ((*record).*setNow)(getCurrentTimestamp());
  record->set_rendered_frame_id(low32(renderedFrameId));
  record->set_scanout_frame_id(get(scanoutFrameId));
  report(std::move(record));
}

// The caller has measured the wait, so no clock is read: 1500 microseconds is stored as 1500. A
// wait must not be negative, since the cast to unsigned would turn -1 into 18446744073709551615.
void ProtoClientMetrics::reportWait(std::chrono::microseconds waitTime, Setter setWait) {
  auto record = newRecord();
  ((*record).*setWait)(static_cast<uint64_t>(waitTime.count()));
  report(std::move(record));
}

void ProtoClientMetrics::UpstreamMessageSent(UpstreamMessageId upstreamMessageId) {
  auto record = newRecord();
  record->set_upstream_message_sent_t(getCurrentTimestamp());
  record->set_upstream_message_id(get(upstreamMessageId));
  report(std::move(record));
}

void ProtoClientMetrics::VideoReceiveEnd(RenderedFrameId renderedFrameId, size_t videoSize,
                                         UpstreamMessageId upstreamMessageId,
                                         std::chrono::steady_clock::time_point receiveStart) {
  auto record = newRecord();
  record->set_video_receive_end_t(getCurrentTimestamp());
  record->set_rendered_frame_id(low32(renderedFrameId));
  record->set_video_size(low32(videoSize));
  record->set_upstream_message_id(get(upstreamMessageId));
  // Start and end both come from steady_clock, so their difference is the time the reception took.
  record->set_video_receive_start_t(microsSinceEpoch(receiveStart));
  report(std::move(record));
}

void ProtoClientMetrics::FrameDecodeStart(RenderedFrameId renderedFrameId) {
  reportFrame(renderedFrameId, &ClientFrameMetrics::set_decode_start_t);
}

void ProtoClientMetrics::FrameDecodeEnd(RenderedFrameId renderedFrameId) {
  reportFrame(renderedFrameId, &ClientFrameMetrics::set_decode_end_t);
}

void ProtoClientMetrics::FrameRenderStart(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId,
                                          std::chrono::steady_clock::time_point predictedDisplay) {
  auto record = newRecord();
  record->set_render_start_t(getCurrentTimestamp());
  record->set_rendered_frame_id(low32(renderedFrameId));
  record->set_scanout_frame_id(get(scanoutFrameId));
  record->set_predicted_display_t(microsSinceEpoch(predictedDisplay));
  report(std::move(record));
}

void ProtoClientMetrics::FrameRenderEnd(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) {
  reportScanout(renderedFrameId, scanoutFrameId, &ClientFrameMetrics::set_render_end_t);
}

void ProtoClientMetrics::FrameDisplayStart(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) {
  reportScanout(renderedFrameId, scanoutFrameId, &ClientFrameMetrics::set_display_start_t);
}

void ProtoClientMetrics::FrameDisplayEnd(RenderedFrameId renderedFrameId, ScanoutFrameId scanoutFrameId) {
  reportScanout(renderedFrameId, scanoutFrameId, &ClientFrameMetrics::set_display_end_t);
}

void ProtoClientMetrics::FrameGraphicsInfo(ScanoutFrameId scanoutFrameId,
                                           std::unique_ptr<GraphicsClientPerformanceInfo>&& perfInfo) {
  auto record = newRecord();
  // release hands the sub-record to the protobuf message, which deletes it with itself; a second
  // owner would free it twice.
  record->set_allocated_graphics_client_perf_info(perfInfo.release());
  record->set_scanout_frame_id(get(scanoutFrameId));
  report(std::move(record));
}

void ProtoClientMetrics::FrameGraphicsSessionTimingData(
    ScanoutFrameId scanoutFrameId, std::unique_ptr<GraphicsSessionCompositorTimingData>&& compositorTiming,
    std::unique_ptr<GraphicsSessionClientTimingData>&& clientTiming) {
  auto record = newRecord();
  record->set_scanout_frame_id(get(scanoutFrameId));
  record->set_allocated_graphics_session_compositor_timing_data(compositorTiming.release());
  record->set_allocated_graphics_session_client_timing_data(clientTiming.release());
  report(std::move(record));
}

void ProtoClientMetrics::audioBufferWaitEnd(std::chrono::microseconds waitTime) {
  reportWait(waitTime, &ClientFrameMetrics::set_audio_buffer_wait_t);
}

void ProtoClientMetrics::audioFrameWaitEnd(std::chrono::microseconds waitTime) {
  reportWait(waitTime, &ClientFrameMetrics::set_audio_frame_wait_t);
}

void ProtoClientMetrics::audioFrameDrop(std::chrono::microseconds waitTime) {
  reportWait(waitTime, &ClientFrameMetrics::set_audio_frame_wait_drop_t);
}

void ProtoClientMetrics::headposePredictedVariation(RenderedFrameId renderedFrameId, float metres, float radians) {
  auto record = newRecord();
  record->set_headpose_predicted_variation_m(metres);
  record->set_headpose_predicted_variation_rads(radians);
  record->set_rendered_frame_id(low32(renderedFrameId));
  report(std::move(record));
}

void ProtoClientMetrics::headposeReprojectionVariation(RenderedFrameId renderedFrameId, float metres,
                                                       float radians) {
  auto record = newRecord();
  record->set_headpose_reprojection_variation_m(metres);
  record->set_headpose_reprojection_variation_rads(radians);
  record->set_rendered_frame_id(low32(renderedFrameId));
  report(std::move(record));
}

// Points into this object and passes no ownership, so it must not be used after the sink is
// destroyed.
MetricsStorageIfc* ProtoClientMetrics::getStorageInterface() { return static_cast<ProtoMetricsBase*>(this); }

void ProtoClientMetrics::appendHostFrameMetrics(const HostFrameMetrics& record) {
  // The queue keeps its records beyond this call and owns them, so the caller's record has to be
  // copied.
  auto copy = std::make_unique<HostFrameMetrics>(record);
  observeStats(*copy);
  write(std::move(copy));
}

}  // namespace velto::remote
