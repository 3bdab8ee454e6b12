// The host transport and the client transport in two network namespaces of
// the test: video over a link with delay, jitter and loss, and partitions
// in the middle of a stream, shorter and longer than the idle time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixtures.h"
#include "fault_network.h"
#include "metrics_timeline.h"
#include "null_metrics.h"
#include "quic/quic_engine_factory.h"
#include "quic_engine_fixtures.h"
#include "quic_transport_client.h"
#include "quic_transport_host.h"

namespace velto::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velto::test::FaultNetwork;
using velto::test::fixed;
using velto::test::kFaultHostAddress;
using velto::test::kFaultGuard;
using velto::test::kUnderSanitizer;
using velto::test::report;
using velto::test::secondsBetween;

// Connection notices of one side, with their times.
class Connections {
 public:
  void connected() { note(connectedAt); }
  void disconnected() { note(disconnectedAt); }

  // Waits until `count` connections came.
  bool waitConnected(size_t count, std::chrono::seconds guard) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, guard, [&] { return connectedAt.size() >= count; });
  }
  std::vector<Clock::time_point> connections() {
    std::lock_guard<std::mutex> lock(mutex);
    return connectedAt;
  }
  std::vector<Clock::time_point> disconnections() {
    std::lock_guard<std::mutex> lock(mutex);
    return disconnectedAt;
  }

 private:
  void note(std::vector<Clock::time_point>& times) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      times.push_back(Clock::now());
    }
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> connectedAt;
  std::vector<Clock::time_point> disconnectedAt;
};

class HostEvents : public TransportHost::Delegate {
 public:
  void onConnected() override { connections.connected(); }
  void onMessageReceived(const UpstreamMessage&) override {}
  void onDisconnected() override { connections.disconnected(); }
  Connections connections;
};

// Checks each video message against the frames sent: in order, none twice,
// intact, and records its latency from the host's send call.
class ClientEvents : public TransportClient::Delegate {
 public:
  explicit ClientEvents(size_t meanBytes) : meanBytes(meanBytes) {}

  void onConnected() override { connections.connected(); }
  void onMessageReceived(std::unique_ptr<DownstreamMessage> message) override {
    const int64_t now = velto::test::steadyNowNs();
    {
      std::lock_guard<std::mutex> lock(mutex);
      const uint64_t seq = message->video().metadata().rendered_frame_id();
      if (!seqs.empty() && seq <= seqs.back()) {
        errors.push_back("frame " + std::to_string(seq) + " after " + std::to_string(seqs.back()));
      } else if (std::string error =
                     velto::test::checkVideoFrame(*message, seq, velto::test::videoFrameSize(seq, meanBytes));
                 !error.empty()) {
        errors.push_back(error);
      }
      seqs.push_back(seq);
      arrivals.push_back(Clock::now());
      latenciesUs.push_back(
          static_cast<uint64_t>((now - static_cast<int64_t>(message->video().metadata().display_time().timepoint_ns())) / 1000));
    }
    cv.notify_all();
  }
  void onDisconnected(bool) override { connections.disconnected(); }
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}

  // Waits until frame `seq` (or a later one) came.
  bool waitFor(uint64_t seq, std::chrono::seconds guard) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, guard, [&] { return !seqs.empty() && seqs.back() >= seq; });
  }

  Connections connections;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint64_t> seqs;
  std::vector<Clock::time_point> arrivals;
  std::vector<uint64_t> latenciesUs;
  std::vector<std::string> errors;

 private:
  const size_t meanBytes;
};

// Frames the host sends at 60 fps while a client is connected, from a
// thread of its own; a full queue holds it, as it holds a host's encoder.
class VideoSender {
 public:
  struct Sent {
    uint64_t seq;
    Clock::time_point at;  // when the send call began
  };

  VideoSender(QuicTransportHost& host, uint64_t frames, size_t meanBytes)
      : thread([this, &host, frames, meanBytes] {
          auto due = Clock::now();
          for (uint64_t seq = 0; seq < frames; ++seq) {
            std::this_thread::sleep_until(due);  // the frame clock, not a synchronisation
            due += std::chrono::microseconds(16667);
            clock = seq;
            if (!host.isClientConnected()) continue;
            const Clock::time_point at = Clock::now();
            auto message = std::make_unique<DownstreamMessage>(
                velto::test::videoFrame(seq, velto::test::videoFrameSize(seq, meanBytes)));
            if (!host.send(std::move(message))) continue;  // the connection went meanwhile
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back({seq, at});
          }
        }) {}
  ~VideoSender() { join(); }

  void join() {
    if (thread.joinable()) thread.join();
  }
  std::vector<Sent> accepted() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }
  // The frame the frame clock is at, sent or not.
  uint64_t at() const { return clock; }

 private:
  std::atomic<uint64_t> clock{0};
  std::mutex mutex;
  std::vector<Sent> sent;
  std::thread thread;
};

class TransportFaults : public ::testing::Test {
 protected:
  // Starts the host in its namespace and connects the client from its own;
  // both transports' threads, and the sockets of every reconnection, stay
  // in the namespace they were made in.
  void connect() {
    network->host().run([&] {
      host = std::make_unique<QuicTransportHost>(std::make_unique<QuicEngineFactory>(tls.serverBuilder()), hostMetrics);
      ASSERT_TRUE(host->start(kFaultHostAddress, hostEvents));
    });
    ASSERT_NE(host, nullptr);
    network->client().run([&] {
      client = std::make_unique<QuicTransportClient>(clientMetrics, tls.clientBuilder(tls.trustDir));
      ASSERT_TRUE(client->connect(kFaultHostAddress, clientEventsPtr));
    });
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(clientEvents.connections.waitConnected(1, kFaultGuard));
    ASSERT_TRUE(hostEvents->connections.waitConnected(1, kFaultGuard));
  }

  void TearDown() override {
    if (client) client->disconnect();
    client.reset();
    host.reset();
  }

  // Declared first, so it outlives the transports and their sockets.
  std::unique_ptr<FaultNetwork> network;
  velto::test::Tls tls;
  std::shared_ptr<NullHostMetrics> hostMetrics = std::make_shared<NullHostMetrics>();
  std::shared_ptr<NullClientMetrics> clientMetrics = std::make_shared<NullClientMetrics>();
  std::shared_ptr<HostEvents> hostEvents = std::make_shared<HostEvents>();
  static constexpr size_t kMeanBytes = 4 * 1024;
  std::shared_ptr<ClientEvents> clientEventsPtr = std::make_shared<ClientEvents>(kMeanBytes);
  ClientEvents& clientEvents = *clientEventsPtr;
  // After the delegates they report to.
  std::unique_ptr<QuicTransportHost> host;
  std::unique_ptr<QuicTransportClient> client;
};

// 60 fps of video for 20 s over a link of 20 ms +- 5 ms each way and 1%
// loss: every frame arrives, in order, intact.
TEST_F(TransportFaults, VideoArrivesInOrderUnderDelayJitterAndLoss) {
  VELTO_MAKE_FAULT_NETWORK(network, (FaultNetwork::Options{20, 5}));
  const uint64_t frames = 60 * (kUnderSanitizer ? 8 : 20);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(network->setLoss(1));

  VideoSender sender(*host, frames, kMeanBytes);
  sender.join();
  const auto sent = sender.accepted();
  ASSERT_EQ(sent.size(), frames) << "the host's sends were refused";
  ASSERT_TRUE(clientEvents.waitFor(frames - 1, kFaultGuard));
  EXPECT_TRUE(network->linkAlive());
  EXPECT_TRUE(clientEvents.connections.disconnections().empty());

  std::lock_guard<std::mutex> lock(clientEvents.mutex);
  EXPECT_TRUE(clientEvents.errors.empty()) << clientEvents.errors.size() << " bad frames, first: " << clientEvents.errors[0];
  EXPECT_EQ(clientEvents.seqs.size(), frames) << "frames lost on the stream";
  const auto latency = velto::tools::distributionOf(clientEvents.latenciesUs);
  report("video_latency", std::to_string(latency.count) + " frames of " + std::to_string(kMeanBytes / 1024) +
                              " KiB mean at 60 fps, 20+-5 ms each way, 1% loss, host send to client delegate: p50 " +
                              fixed(latency.p50 / 1e3, 1) + " ms, p99 " + fixed(latency.p99 / 1e3, 1) +
                              " ms, max " + fixed(latency.max / 1e3, 1) + " ms");
}

// A partition in the middle of a video stream; once the link is back the
// stream goes on, on the connection that stood or on a new one. One longer
// than the idle time-out (8 s) ends the connection on both sides; one
// shorter ends it too when the host's probes, backed off while the link was
// down, next go out after the time-out (seen on a loaded machine). Where the
// connection stood, every frame arrives; where it ended, the client
// reconnects, the host accepts it, and every frame sent after the
// reconnection arrives.
class TransportPartition : public TransportFaults, public ::testing::WithParamInterface<int> {};

TEST_P(TransportPartition, StreamGoesOnOnceTheLinkIsBack) {
  const int partitionSeconds = GetParam();
  const bool mustEnd = partitionSeconds > 8;
  VELTO_MAKE_FAULT_NETWORK(network, FaultNetwork::Options{});
  // 2 s before the partition, the partition, and 10 s after it: room for
  // the idle time-out and a reconnection after a short one.
  const uint64_t frames = 60 * static_cast<uint64_t>(partitionSeconds + 12);
  ASSERT_NO_FATAL_FAILURE(connect());

  VideoSender sender(*host, frames, kMeanBytes);
  ASSERT_TRUE(clientEvents.waitFor(120, kFaultGuard));
  ASSERT_TRUE(network->partition());
  std::this_thread::sleep_for(std::chrono::seconds(partitionSeconds));  // the partition's length is the case
  ASSERT_TRUE(network->heal());
  const Clock::time_point healed = Clock::now();
  const uint64_t clockAtHeal = sender.at();
  size_t atHeal = 0;
  {
    std::lock_guard<std::mutex> lock(clientEvents.mutex);
    atHeal = clientEvents.seqs.size();
  }
  // Past the frame that may have been under way as the link returned.
  ASSERT_TRUE(clientEvents.waitFor(clockAtHeal + 2, kFaultGuard)) << "the stream did not go on once the link was back";
  // A connection that carried a frame sent after the heal stands; a side
  // whose connection did not has heard of its loss by now.
  const bool ended =
      !clientEvents.connections.disconnections().empty() || !hostEvents->connections.disconnections().empty();
  ASSERT_TRUE(ended || !mustEnd) << "a partition longer than the idle time-out left the connection standing";
  if (ended) {
    ASSERT_TRUE(clientEvents.connections.waitConnected(2, kFaultGuard)) << "the client did not reconnect";
    ASSERT_TRUE(hostEvents->connections.waitConnected(2, kFaultGuard)) << "the host did not accept the reconnection";
  }
  sender.join();
  const auto sent = sender.accepted();
  ASSERT_FALSE(sent.empty());
  ASSERT_TRUE(clientEvents.waitFor(sent.back().seq, kFaultGuard)) << "the last frame sent did not arrive";

  const auto clientUp = clientEvents.connections.connections();
  const auto hostUp = hostEvents->connections.connections();
  std::lock_guard<std::mutex> lock(clientEvents.mutex);
  EXPECT_TRUE(clientEvents.errors.empty()) << clientEvents.errors.size() << " bad frames, first: " << clientEvents.errors[0];
  ASSERT_LT(atHeal, clientEvents.arrivals.size());
  const double resumed = secondsBetween(healed, clientEvents.arrivals[atHeal]);
  const std::string key = "partition_" + std::to_string(partitionSeconds) + "s";
  if (!ended) {
    EXPECT_EQ(clientUp.size(), 1u);
    EXPECT_EQ(hostUp.size(), 1u);
    EXPECT_EQ(clientEvents.seqs.size(), sent.size()) << "frames lost on a connection that stood";
    report(key, "connection kept; first frame " + fixed(resumed) + " s after the link returned, all " +
                    std::to_string(sent.size()) + " frames sent arrived");
    return;
  }
  EXPECT_EQ(clientUp.size(), 2u);
  EXPECT_EQ(hostUp.size(), 2u);
  // Every frame whose send began after the host accepted the reconnection.
  size_t afterReconnection = 0;
  for (const auto& frame : sent) {
    if (frame.at < hostUp[1]) continue;
    ++afterReconnection;
    EXPECT_TRUE(std::find(clientEvents.seqs.begin(), clientEvents.seqs.end(), frame.seq) != clientEvents.seqs.end())
        << "frame " << frame.seq << ", sent after the reconnection, was lost";
  }
  EXPECT_GT(afterReconnection, 0u);
  report(key, "connection ended by the idle time-out; client reconnected " + fixed(secondsBetween(healed, clientUp[1])) +
                  " s after the link returned, host accepted " + fixed(secondsBetween(healed, hostUp[1])) +
                  " s after; first frame " + fixed(resumed) + " s after; all " + std::to_string(afterReconnection) +
                  " frames sent after the reconnection arrived");
}

INSTANTIATE_TEST_SUITE_P(Seconds, TransportPartition, ::testing::Values(5, 12),
                         [](const auto& info) { return std::to_string(info.param) + "s"; });

}  // namespace
}  // namespace velto::remote
