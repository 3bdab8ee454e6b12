// The client application's end of the library's callbacks: it hands every
// received frame to the decoder, reporting the decode to the metrics as a
// display device's application does, appends the host's metrics records
// that its link delivers, counts the audio, and watches its own records for
// the progress lines. Counters are read from the main thread.
#pragma once

#include <velto_remote/client_metrics.h>
#include <velto_remote/transport_client.h>
#include <velto_remote/video_decoder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stream_figures.h"

namespace velto::examples {

struct ClientCounters {
  uint64_t framesReceived = 0;
  uint64_t videoBytes = 0;
  uint64_t framesStored = 0;    // the decoder took them (result 0)
  uint64_t framesRejected = 0;  // any other result
  uint64_t firstFrame = 0;      // rendered_frame_id of the first frame received
  uint64_t lastFrame = 0;
  uint64_t audioReceived = 0;
  uint64_t audioBytes = 0;
  uint64_t hostRecords = 0;  // appended to the client's metrics
  uint64_t connections = 0;
  uint64_t refusals = 0;  // attempts that the host closed before the connection was up
  bool certificateRefused = false;
};

// "TLS alert 48 (unknown CA)", or "application close code 0x1, reason
// \"Server connection in use\"": a close frame as the user reads it.
std::string describeClose(bool isAppError, uint64_t code, const std::string& reason);

class ClientSession : public remote::TransportClient::Delegate, public remote::ClientFrameStatsObserver {
 public:
  void attach(std::weak_ptr<remote::VideoDecoder> decoder, std::weak_ptr<remote::ClientMetrics> metrics);

  // From the connection's task thread.
  void onConnected() override;
  // From the transport's message-processing thread, in arrival order.
  void onMessageReceived(std::unique_ptr<remote::DownstreamMessage> message) override;
  // From the engine's threads, with the engine lock held.
  void onDisconnected(bool certificateVerificationFailed) override;
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override;
  // The client's own records, on the thread that reports the event.
  void observe(const remote::ClientFrameMetrics& record) override;

  // Waits until the client is connected (true), or until the host's
  // certificate was refused, `timeout` passed or stopWaiting was called
  // (false).
  bool waitForConnection(std::chrono::milliseconds timeout);
  // From any thread: the program is stopping, no wait for a connection goes on.
  void stopWaiting();
  // True once per connection: the first pose after it asks for a key frame.
  bool takeSyncRequest() { return syncRequest_.exchange(false); }
  ClientCounters counters() const;
  // How the host last refused an attempt: its close code and reason, or the
  // TLS alert it sent; empty when it refused none.
  std::string refusal() const;
  std::vector<uint64_t> takeLatencies() { return latency_.takeCompleted(); }

 private:
  std::weak_ptr<remote::VideoDecoder> decoder_;
  std::weak_ptr<remote::ClientMetrics> metrics_;
  FrameLatency latency_;

  mutable std::mutex stateMutex_;  // guards refusal_, refusals_, certificateRefused_, stopping_; with stateChanged_
  std::condition_variable stateChanged_;
  std::string refusal_;
  uint64_t refusals_ = 0;
  bool certificateRefused_ = false;
  bool stopping_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> syncRequest_{false};

  std::atomic<uint64_t> framesReceived_{0}, videoBytes_{0}, framesStored_{0}, framesRejected_{0};
  std::atomic<uint64_t> firstFrame_{0}, lastFrame_{0}, audioReceived_{0}, audioBytes_{0}, hostRecords_{0};
  std::atomic<uint64_t> connections_{0};
};

}  // namespace velto::examples
