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
  bool certificateRefused = false;
};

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
  // certificate was refused or `timeout` passed (false).
  bool waitForConnection(std::chrono::milliseconds timeout);
  // True once per connection: the first pose after it asks for a key frame.
  bool takeSyncRequest() { return syncRequest_.exchange(false); }
  ClientCounters counters() const;
  // The host's reason when it closed the connection, if it gave one.
  std::string closeReason() const;
  std::vector<uint64_t> takeLatencies() { return latency_.takeCompleted(); }

 private:
  std::weak_ptr<remote::VideoDecoder> decoder_;
  std::weak_ptr<remote::ClientMetrics> metrics_;
  FrameLatency latency_;

  mutable std::mutex stateMutex_;  // guards closeReason_, certificateRefused_; with stateChanged_
  std::condition_variable stateChanged_;
  std::string closeReason_;
  bool certificateRefused_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> syncRequest_{false};

  std::atomic<uint64_t> framesReceived_{0}, videoBytes_{0}, framesStored_{0}, framesRejected_{0};
  std::atomic<uint64_t> firstFrame_{0}, lastFrame_{0}, audioReceived_{0}, audioBytes_{0}, hostRecords_{0};
  std::atomic<uint64_t> connections_{0};
};

}  // namespace velto::examples
