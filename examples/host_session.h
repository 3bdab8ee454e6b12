// The host application's end of the library's callbacks: it sends every
// encoded frame from the encoder's delegate, takes the client's poses and
// metrics records from the transport's delegate, and watches its own metrics
// records for the progress lines. Counters are read from the main thread.
#pragma once

#include <velto_remote/host_metrics.h>
#include <velto_remote/transport_host.h>
#include <velto_remote/video_encoder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "stream_figures.h"

namespace velto::examples {

struct HostCounters {
  uint64_t framesEncoded = 0;
  uint64_t framesFailed = 0;  // the encoder handed over no video
  uint64_t framesSent = 0;
  uint64_t framesRefused = 0;  // the transport did not take them (no client)
  uint64_t videoBytes = 0;
  uint64_t audioSent = 0;
  uint64_t audioRefused = 0;
  uint64_t audioBytes = 0;
  uint64_t upstreamReceived = 0;
  uint64_t poses = 0;          // upstream messages that carry an id
  uint64_t syncRequests = 0;   // key frames the client asked for
  uint64_t clientRecords = 0;  // appended to the host's metrics
  uint64_t packetsLost = 0;    // as the host's own records report them
  uint64_t connections = 0;
};

class HostSession : public remote::TransportHost::Delegate,
                    public remote::VideoEncoder::Delegate,
                    public remote::HostFrameStatsObserver {
 public:
  // The components it calls back into, held weakly: the entry object owns them.
  void attach(std::weak_ptr<remote::TransportHost> transport, std::weak_ptr<remote::VideoEncoder> encoder,
              std::weak_ptr<remote::HostMetrics> metrics);

  // From the engine's threads, with the engine lock held: nothing blocks.
  void onConnected() override;
  void onMessageReceived(const remote::UpstreamMessage& message) override;
  void onDisconnected() override;
  // From the encode thread, with the encoder's frame lock held. A full video
  // queue makes the send wait, which holds back the renderer's next frame.
  void onFrameEncoded(std::unique_ptr<remote::Video> video, void* userData) override;
  // The host's own records, on the thread that reports the event.
  void observe(const remote::HostFrameMetrics& record) override;

  // From the main thread: one audio frame in a message of its own.
  void sendAudio(std::unique_ptr<remote::Audio> audio);

  bool clientConnected() const { return connected_.load(); }
  // Waits until a client is connected; false after `timeout` or once
  // stop was called.
  bool waitForClient(std::chrono::milliseconds timeout);
  // From any thread (the stop request's): no wait for a client goes on, and
  // the transport stops, which fails a send that waits in it for a client
  // that stopped reading.
  void stop();
  // The newest pose's id, which the next frame answers; 0 before the first.
  uint32_t latestPose() const { return latestPose_.load(); }
  HostCounters counters() const;
  // Host send to client receipt of the frames completed since the last call.
  std::vector<uint64_t> takeLatencies() { return latency_.takeCompleted(); }

 private:
  std::weak_ptr<remote::TransportHost> transport_;
  std::weak_ptr<remote::VideoEncoder> encoder_;
  std::weak_ptr<remote::HostMetrics> metrics_;
  std::mutex connectionMutex_;  // guards stopping_; with connectionChanged_, for waitForClient
  std::condition_variable connectionChanged_;
  bool stopping_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<uint32_t> latestPose_{0};
  FrameLatency latency_;

  std::atomic<uint64_t> framesEncoded_{0}, framesFailed_{0}, framesSent_{0}, framesRefused_{0}, videoBytes_{0};
  std::atomic<uint64_t> audioSent_{0}, audioRefused_{0}, audioBytes_{0};
  std::atomic<uint64_t> upstreamReceived_{0}, poses_{0}, syncRequests_{0}, clientRecords_{0}, packetsLost_{0};
  std::atomic<uint64_t> connections_{0};
};

}  // namespace velto::examples
