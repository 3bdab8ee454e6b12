/*
 * Receives the library's callbacks on several threads and turns them into decoder calls, metrics
 * events and counters for the main thread. A message's host records are handled first, then its
 * audio, then its video, which is decoded between a start and an end event. Connection callbacks
 * change the state under stateMutex_ and wake waitForConnection through stateChanged_. The weak
 * pointers are read without a lock, so attach must come before the first callback.
 */
#include "client_session.h"

#include <openssl/ssl.h>

#include <cstdio>
#include <iostream>
#include <utility>

namespace velto::examples {

namespace {

// QUIC carries a TLS alert as a transport error of 0x100 plus the alert.
constexpr uint64_t kCryptoErrorFirst = 0x100;
constexpr uint64_t kCryptoErrorLast = 0x1ff;

// The reason is the peer's text: no control character of it reaches the
// terminal.
std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // Plain char may be signed; without the cast, a byte such as 0xc3 would be sign-extended and
    // print as more than two digits.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped as well, so a literal "\x0a" in the text cannot be mistaken for an
    // escaped newline.
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    out += escaped;
  }
  return out;
}

}  // namespace

std::string describeClose(bool isAppError, uint64_t code, const std::string& reason) {
  char text[96];
  if (!isAppError && code >= kCryptoErrorFirst && code <= kCryptoErrorLast) {
    // For example, 0x130 - 0x100 is 48, "unknown CA". An application code of the same value does
    // not come here, because its numbers are the application's own.
    const int alert = static_cast<int>(code - kCryptoErrorFirst);
    std::snprintf(text, sizeof text, "TLS alert %d (%s)", alert, SSL_alert_desc_string_long(alert));
  } else {
    std::snprintf(text, sizeof text, "%s close code 0x%llx", isAppError ? "application" : "QUIC transport",
                  static_cast<unsigned long long>(code));
  }
  return reason.empty() ? text : std::string(text) + ", reason \"" + printable(reason) + "\"";
}

void ClientSession::attach(std::weak_ptr<remote::VideoDecoder> decoder, std::weak_ptr<remote::ClientMetrics> metrics) {
  decoder_ = std::move(decoder);
  metrics_ = std::move(metrics);
}

void ClientSession::onConnected() {
  // The count and the key frame request are set before connected_, so a thread released by
  // waitForConnection finds both in place.
  ++connections_;
  syncRequest_ = true;
  {
    // Although connected_ is atomic, it changes under the mutex: otherwise the notification could
    // fall between the waiter's test and its sleep and be lost.
    std::lock_guard<std::mutex> lock(stateMutex_);
    connected_ = true;
  }
  stateChanged_.notify_all();
}

void ClientSession::onDisconnected(bool certificateVerificationFailed) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    connected_ = false;
    // Once set, the flag stays set through later disconnections of other kinds.
    certificateRefused_ = certificateRefused_ || certificateVerificationFailed;
  }
  stateChanged_.notify_all();
}

// A close frame before the connection was up is the host's refusal; the
// transport tries again a second later, and the line is printed once for
// each new refusal.
void ClientSession::onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (connected_) return;
  // Repeats are counted before the text is compared: three identical refusals count as 3 and print
  // one line.
  ++refusals_;
  std::string refusal = describeClose(isAppError, code, reason);
  if (refusal == refusal_) return;
  refusal_ = std::move(refusal);
  std::cerr << "velto_client_example: the host refused the connection: " << refusal_ << std::endl;
}

bool ClientSession::waitForConnection(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(stateMutex_);
  stateChanged_.wait_for(lock, timeout, [this] { return connected_.load() || certificateRefused_ || stopping_; });
  return connected_;
}

void ClientSession::stopWaiting() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    stopping_ = true;
  }
  stateChanged_.notify_all();
}

void ClientSession::onMessageReceived(std::unique_ptr<remote::DownstreamMessage> message) {
  const std::shared_ptr<remote::ClientMetrics> metrics = metrics_.lock();
  for (const remote::HostFrameMetrics& record : message->host_frame_metrics()) {
    if (metrics) metrics->appendHostFrameMetrics(record);
    ++hostRecords_;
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
  // Succeeds only while the stored id is 0, so the first nonzero id stays. A failed exchange
  // overwrites none, which is therefore fresh for each message.
  firstFrame_.compare_exchange_strong(none, frame);
  lastFrame_ = frame;
  const remote::RenderedFrameId id(frame);
  if (metrics) metrics->FrameDecodeStart(id);
  // If the decoder is already gone, the frame counts as rejected and the end event still follows
  // its start.
  int result = -1;
  if (const std::shared_ptr<remote::VideoDecoder> decoder = decoder_.lock()) {
    result = decoder->decode(std::unique_ptr<remote::Video>(message->release_video()));
  }
  if (metrics) metrics->FrameDecodeEnd(id);
  ++(result == 0 ? framesStored_ : framesRejected_);
}

void ClientSession::observe(const remote::ClientFrameMetrics& record) {
  if (record.video_receive_end_t() != 0) latency_.receiveEnd(record.rendered_frame_id(), record.video_receive_end_t());
}

ClientCounters ClientSession::counters() const {
  // The atomics are read one by one, so during a decode framesReceived can be one ahead of stored
  // plus rejected.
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
  c.refusals = refusals_;
  c.certificateRefused = certificateRefused_;
  return c;
}

std::string ClientSession::refusal() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return refusal_;
}

}  // namespace velto::examples
