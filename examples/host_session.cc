/*
 * Wraps encoded frames and audio in messages of their own, sends them, and counts them by the
 * outcome. Upstream messages go the other way, to the encoder, the metrics and the latency join,
 * which pairs their receive times with the send times that observe() sees. Components are locked
 * from weak pointers at each use and skipped once gone; attach() fills those pointers without a
 * lock, so it must come before the callbacks start. The counters are atomics, and connectionMutex_
 * serves only the wait for a client.
 */
#include "host_session.h"

#include <utility>

namespace velto::examples {

using remote::DownstreamMessage;

void HostSession::attach(std::weak_ptr<remote::TransportHost> transport, std::weak_ptr<remote::VideoEncoder> encoder,
                         std::weak_ptr<remote::HostMetrics> metrics) {
  transport_ = std::move(transport);
  encoder_ = std::move(encoder);
  metrics_ = std::move(metrics);
}

// A new client starts from a key frame.
void HostSession::onConnected() {
  ++connections_;
  if (const std::shared_ptr<remote::VideoEncoder> encoder = encoder_.lock()) encoder->setKeyFrame();
  {
    // connected_ is atomic, yet it is set under the mutex: otherwise the change and its notify
    // could fall between a waiter's check and its sleep, and the waiter would sleep out its
    // timeout.
    std::lock_guard<std::mutex> lock(connectionMutex_);
    connected_ = true;
  }
  connectionChanged_.notify_all();
}

bool HostSession::waitForClient(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(connectionMutex_);
  connectionChanged_.wait_for(lock, timeout, [this] { return connected_.load() || stopping_; });
  return connected_;
}

void HostSession::stop() {
  {
    std::lock_guard<std::mutex> lock(connectionMutex_);
    stopping_ = true;
  }
  connectionChanged_.notify_all();
  // The mutex is free again here, so an onConnected() that runs while the transport stops can
  // still take it.
  if (const std::shared_ptr<remote::TransportHost> transport = transport_.lock()) transport->stop();
}

void HostSession::onDisconnected() { connected_ = false; }

void HostSession::onMessageReceived(const remote::UpstreamMessage& message) {
  ++upstreamReceived_;
  if (message.message_id() != 0) {
    ++poses_;
    latestPose_ = message.message_id();
  }
  if (message.has_media_events()) {
    if (message.media_events().request_sync_frame()) ++syncRequests_;
    if (const std::shared_ptr<remote::VideoEncoder> encoder = encoder_.lock()) encoder->handleMediaEvents(message);
  }
  if (message.client_frame_metrics_size() == 0) return;
  const std::shared_ptr<remote::HostMetrics> metrics = metrics_.lock();
  for (const remote::ClientFrameMetrics& record : message.client_frame_metrics()) {
    if (metrics) metrics->appendClientFrameMetrics(record);
    ++clientRecords_;
    if (record.video_receive_end_t() != 0) {
      latency_.receiveEnd(record.rendered_frame_id(), record.video_receive_end_t());
    }
  }
}

void HostSession::onFrameEncoded(std::unique_ptr<remote::Video> video, void*) {
  if (!video) {
    ++framesFailed_;
    return;
  }
  ++framesEncoded_;
  // Read first, because the message takes ownership of the video next and send() then takes the
  // message.
  const size_t bytes = video->encoded_bitstream().size();
  auto message = std::make_unique<DownstreamMessage>();
  message->set_allocated_video(video.release());
  const std::shared_ptr<remote::TransportHost> transport = transport_.lock();
  // A 5000-byte frame that is refused adds 1 to framesEncoded_ and framesRefused_ and nothing to
  // videoBytes_.
  if (transport && transport->send(std::move(message))) {
    ++framesSent_;
    videoBytes_ += bytes;
  } else {
    ++framesRefused_;
  }
}

void HostSession::observe(const remote::HostFrameMetrics& record) {
  if (record.video_sent_start_t() != 0) latency_.sentStart(record.rendered_frame_id(), record.video_sent_start_t());
  if (record.video_sent_end_t() != 0) packetsLost_ += record.video_stream_packets_dropped();
}

void HostSession::sendAudio(std::unique_ptr<remote::Audio> audio) {
  const size_t bytes = audio->encoded_bitstream().size();
  auto message = std::make_unique<DownstreamMessage>();
  message->set_allocated_audio(audio.release());
  const std::shared_ptr<remote::TransportHost> transport = transport_.lock();
  if (transport && transport->send(std::move(message))) {
    ++audioSent_;
    audioBytes_ += bytes;
  } else {
    ++audioRefused_;
  }
}

// Each counter is loaded by itself, so a frame still inside send() shows in framesEncoded but in
// neither framesSent nor framesRefused.
HostCounters HostSession::counters() const {
  HostCounters c;
  c.framesEncoded = framesEncoded_;
  c.framesFailed = framesFailed_;
  c.framesSent = framesSent_;
  c.framesRefused = framesRefused_;
  c.videoBytes = videoBytes_;
  c.audioSent = audioSent_;
  c.audioRefused = audioRefused_;
  c.audioBytes = audioBytes_;
  c.upstreamReceived = upstreamReceived_;
  c.poses = poses_;
  c.syncRequests = syncRequests_;
  c.clientRecords = clientRecords_;
  c.packetsLost = packetsLost_;
  c.connections = connections_;
  return c;
}

}  // namespace velto::examples
