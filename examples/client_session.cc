/*
 * Turns the library's callbacks, which come on several threads, into figures and a connection
 * state that the main thread can read. The attached components are held weakly and locked for each
 * message, so messages are still counted once those are gone. Connection changes go through
 * stateMutex_ and wake waitForConnection. The other counters are separate atomics, so a snapshot
 * taken while messages arrive can mix moments.
 */
#include "client_session.h"

#include <utility>

namespace velto::examples {

void ClientSession::attach(std::weak_ptr<remote::VideoDecoder> decoder, std::weak_ptr<remote::ClientMetrics> metrics) {
  decoder_ = std::move(decoder);
  metrics_ = std::move(metrics);
}

void ClientSession::onConnected() {
  ++connections_;
  syncRequest_ = true;
  {
    // Although connected_ is atomic, it changes under the mutex; otherwise a waiter could test it,
    // miss the notification and sleep on.
    std::lock_guard<std::mutex> lock(stateMutex_);
    connected_ = true;
  }
  stateChanged_.notify_all();
}

void ClientSession::onDisconnected(bool certificateVerificationFailed) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connected_ = false;
    // Once set it stays set, whatever later disconnections report.
    certificateRefused_ = certificateRefused_ || certificateVerificationFailed;
  }
  stateChanged_.notify_all();
}

void ClientSession::onCloseFrameReceived(bool, uint64_t, std::string&& reason) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  closeReason_ = std::move(reason);
}

bool ClientSession::waitForConnection(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  stateChanged_.wait_for(lock, timeout, [this] { return connected_.load() || certificateRefused_; });
  return connected_;
}

void ClientSession::onMessageReceived(std::unique_ptr<remote::DownstreamMessage> message) {
  const std::shared_ptr<remote::ClientMetrics> metrics = metrics_.lock();
  for (const remote::HostFrameMetrics& record : message->host_frame_metrics()) {
    if (metrics) metrics->appendHostFrameMetrics(record);
    ++hostRecords_;
    // Zero means that the record carries no such time, so it cannot start a latency.
    if (record.video_sent_start_t() != 0) latency_.sentStart(record.rendered_frame_id(), record.video_sent_start_t());
  }
  if (message->has_audio()) {
    ++audioReceived_;
    audioBytes_ += message->audio().encoded_bitstream().size();
  }
  if (!message->has_video()) return;

  const uint64_t frame = message->video().metadata().rendered_frame_id();
  ++framesReceived_;
  videoBytes_ += message->video().encoded_bitstream().size();
  uint64_t none = 0;
  // Only a stored 0 is replaced: after frame 5, frame 6 leaves it at 5.
  firstFrame_.compare_exchange_strong(none, frame);
  lastFrame_ = frame;
  const remote::RenderedFrameId id(frame);
  if (metrics) metrics->FrameDecodeStart(id);
  // Stays -1 when the decoder is gone, which counts the frame as rejected.
  int result = -1;
  if (const std::shared_ptr<remote::VideoDecoder> decoder = decoder_.lock()) {
    // release_video moves ownership out of the message, so its id and size are read beforehand.
    result = decoder->decode(std::unique_ptr<remote::Video>(message->release_video()));
  }
  if (metrics) metrics->FrameDecodeEnd(id);
  ++(result == 0 ? framesStored_ : framesRejected_);
}

void ClientSession::observe(const remote::ClientFrameMetrics& record) {
  if (record.video_receive_end_t() != 0) latency_.receiveEnd(record.rendered_frame_id(), record.video_receive_end_t());
}

ClientCounters ClientSession::counters() const {
  ClientCounters c;
  c.framesReceived = framesReceived_;
  c.videoBytes = videoBytes_;
  c.framesStored = framesStored_;
  c.framesRejected = framesRejected_;
  c.firstFrame = firstFrame_;
  c.lastFrame = lastFrame_;
  c.audioReceived = audioReceived_;
  c.audioBytes = audioBytes_;
  c.hostRecords = hostRecords_;
  c.connections = connections_;
  std::lock_guard<std::mutex> lock(stateMutex_);
  c.certificateRefused = certificateRefused_;
  return c;
}

std::string ClientSession::closeReason() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return closeReason_;
}

}  // namespace velto::examples
