// The host and the client entry classes in two network namespaces of the
// test, with the GPU stand-in behind the host's encoder: frames go from the
// renderer through the encoder and the host transport to the client's
// delegate and its decoder, over a link with delay, jitter and loss, and
// across partitions in the middle of the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fault_case.h"
#include "fault_network.h"
#include "metrics_timeline.h"
#include "velto_remote_fixtures.h"

namespace velto::remote {
namespace {

// Frames rendered and sent once the stream stands again: two seconds' worth.
constexpr size_t kFramesAfter = test::kUnderSanitizer ? 60 : 120;

using test::secondsBetween;

// Renders frames 1 to `frames` at 60 fps on a thread of its own, as a
// renderer does, until they are done or stop() is called.
class PacedRenderer {
 public:
  PacedRenderer(std::function<int(uint64_t)> render, uint64_t frames)
      : renderedAt(frames + 1), thread([this, render = std::move(render), frames] {
          auto due = std::chrono::steady_clock::now();
          for (uint64_t id = 1; id <= frames && !stopped; ++id) {
            std::this_thread::sleep_until(due);  // the frame clock, not a synchronisation
            due += std::chrono::microseconds(16667);
            renderedAt[id] = std::chrono::steady_clock::now();
            if (render(id) != 0) ++failures;
            rendered = id;
          }
        }) {}
  ~PacedRenderer() { stop(); }

  // Waits for the thread; at once when `stopping`, else once every frame
  // is done.
  void stop(bool stopping = true) {
    if (stopping) stopped = true;
    if (thread.joinable()) thread.join();
  }

  // When each frame began, by its id; read after stop().
  std::vector<SteadyTime> renderedAt;
  std::atomic<int> failures{0};
  std::atomic<uint64_t> rendered{0};  // the last frame handed to the encoder

 private:
  std::atomic<bool> stopped{false};
  std::thread thread;  // last: it uses the members above
};

class EntryFaults : public FacadeTest {
 protected:
  // Makes the host facade and starts its transport on a thread that entered
  // the host's namespace, then the client facade, connecting, on one that
  // entered the client's: the engines, their threads and the sockets of
  // every reconnection stay in the namespace they were made in.
  void connect() {
    bool hostStarted = false;
    network->host().run([&] {
      makeHost(true, {kAllowedUuid});
      if (!HasFatalFailure()) hostStarted = host->getTransport().lock()->start(test::kFaultHostAddress, hostApp);
    });
    ASSERT_TRUE(hostStarted) << "the host did not start";
    bool clientConnecting = false;
    network->client().run([&] {
      makeClient();
      if (!HasFatalFailure())
        clientConnecting = client->getTransport().lock()->connect(test::kFaultHostAddress, clientApp);
    });
    ASSERT_TRUE(clientConnecting) << "the client did not begin connecting";
    ASSERT_TRUE(waitConnected(1, test::kFaultGuard));
  }

  // The facades end before the namespaces that hold their sockets.
  void TearDown() override {
    FacadeTest::TearDown();
    network.reset();
  }

  std::unique_ptr<test::FaultNetwork> network;
};

// 60 fps over a link of 20 ms +- 5 ms each way and 1% loss: every frame that
// the host transport accepted reaches the client's delegate, in order, and
// decodes.
TEST_F(EntryFaults, FramesReachTheClientInOrderUnderDelayJitterAndLoss) {
  VELTO_MAKE_FAULT_NETWORK(network, (test::FaultNetwork::Options{20, 5}));
  // The handshakes of the facades' connection run over the lossy link too.
  ASSERT_TRUE(network->setLoss(1));
  ASSERT_NO_FATAL_FAILURE(connect());

  const uint64_t frames = 60 * (test::kUnderSanitizer ? 4 : 10);
  PacedRenderer rendering([this](uint64_t id) { return renderFrame(id); }, frames);
  rendering.stop(false);
  EXPECT_EQ(rendering.failures.load(), 0) << "the encoder refused frames";
  // Without pipelining the encoder has handed every frame to the
  // application by the time encode returns.
  const HostEvents sent = hostApp->snapshot();
  EXPECT_EQ(sent.sentFrames.size(), frames) << "the host transport refused frames";
  ASSERT_FALSE(sent.sentFrames.empty());
  ASSERT_TRUE(clientApp->waitFor([&](const ClientEvents& e) { return e.videoFrames.size() >= sent.sentFrames.size(); },
                                 test::kFaultGuard))
      << "frames lost: " << clientApp->snapshot().videoFrames.size() << " of " << sent.sentFrames.size() << " came";
  EXPECT_TRUE(network->linkAlive());

  const ClientEvents got = clientApp->snapshot();
  EXPECT_EQ(got.disconnected, 0);
  EXPECT_EQ(hostApp->snapshot().disconnected, 0);
  EXPECT_EQ(got.videoFrames, sent.sentFrames);
  EXPECT_EQ(got.decodeResults, std::vector<int>(got.decodeResults.size(), 0));
  std::vector<uint64_t> latenciesUs;
  for (size_t i = 0; i < got.videoFrames.size(); ++i) {
    const SteadyTime rendered = rendering.renderedAt.at(got.videoFrames[i]);
    latenciesUs.push_back(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(got.videoAt[i] - rendered).count()));
  }
  const auto latency = velto::tools::distributionOf(latenciesUs);
  test::report("entry_video_latency",
               std::to_string(latency.count) + " of " + std::to_string(frames) +
                   " frames at 60 fps, 20+-5 ms each way, " +
                   "1% loss, renderer through the host facade to the client facade's delegate: p50 " +
                   test::fixed(latency.p50 / 1e3, 1) + " ms, p99 " + test::fixed(latency.p99 / 1e3, 1) + " ms, max " +
                   test::fixed(latency.max / 1e3, 1) + " ms");
}

// A partition in the middle of the stream; once the link is back the stream
// goes on, on the connection that stood or on a new one. One longer than the
// idle time-out (8 s) ends the connection on both sides; one shorter ends it
// too when the host's probes, backed off while the link was down, next go
// out after the time-out. Where the connection stood, every frame that the
// host accepted arrives. Where it ended, the client reconnects by itself,
// the host accepts it, and every frame sent after the reconnection arrives.
class EntryPartition : public EntryFaults, public ::testing::WithParamInterface<int> {};

TEST_P(EntryPartition, StreamingGoesOnOnceTheLinkIsBack) {
  const int partitionSeconds = GetParam();
  const bool mustEnd = partitionSeconds > 8;
  VELTO_MAKE_FAULT_NETWORK(network, test::FaultNetwork::Options{});
  ASSERT_NO_FATAL_FAILURE(connect());

  // A bound only: stopped once enough frames went after the partition.
  PacedRenderer rendering([this](uint64_t id) { return renderFrame(id); }, 60 * 300);
  ASSERT_TRUE(clientApp->waitFor([](const ClientEvents& e) { return e.videoFrames.size() >= kFramesAfter; },
                                 test::kFaultGuard));
  ASSERT_TRUE(network->partition());
  std::this_thread::sleep_for(std::chrono::seconds(partitionSeconds));  // the partition's length is the case
  ASSERT_TRUE(network->heal());
  const SteadyTime healed = std::chrono::steady_clock::now();
  // Past the frame that may have been under way as the link returned.
  const uint64_t renderedAfterHeal = rendering.rendered + 2;
  ASSERT_TRUE(clientApp->waitFor(
      [&](const ClientEvents& e) { return !e.videoFrames.empty() && e.videoFrames.back() >= renderedAfterHeal; },
      test::kFaultGuard))
      << "the stream did not go on once the link was back";
  // A connection that carried a frame rendered after the heal stands; the
  // client has heard of the loss of one that did not before reconnecting.
  const bool ended = clientApp->snapshot().disconnected > 0 || hostApp->snapshot().disconnected > 0;
  ASSERT_TRUE(ended || !mustEnd) << "a partition longer than the idle time-out left the connection standing";
  if (ended) {
    ASSERT_TRUE(waitConnected(2, test::kFaultGuard)) << "the client did not reconnect, or the host did not accept it";
  }
  const SteadyTime streamStands = ended ? hostApp->snapshot().connectedAt[1] : healed;
  ASSERT_TRUE(hostApp->waitFor(
      [&](const HostEvents& e) {
        return static_cast<size_t>(std::count_if(e.sentAt.begin(), e.sentAt.end(),
                                                 [&](SteadyTime at) { return at >= streamStands; })) >= kFramesAfter;
      },
      test::kFaultGuard))
      << "the host accepted too few frames once the stream stood again";
  rendering.stop();
  EXPECT_EQ(rendering.failures.load(), 0) << "the encoder refused frames";

  const HostEvents sent = hostApp->snapshot();
  ASSERT_TRUE(clientApp->waitFor(
      [&](const ClientEvents& e) { return !e.videoFrames.empty() && e.videoFrames.back() >= sent.sentFrames.back(); },
      test::kFaultGuard))
      << "the last frame sent did not arrive";
  const ClientEvents got = clientApp->snapshot();
  EXPECT_TRUE(std::adjacent_find(got.videoFrames.begin(), got.videoFrames.end(), std::greater_equal<uint64_t>()) ==
              got.videoFrames.end())
      << "frames out of order or twice";
  const auto firstAfter =
      std::find_if(got.videoAt.begin(), got.videoAt.end(), [&](SteadyTime at) { return at >= healed; });
  ASSERT_NE(firstAfter, got.videoAt.end());
  const double resumed = secondsBetween(healed, *firstAfter);
  const std::string key = "entry_partition_" + std::to_string(partitionSeconds) + "s";

  if (!ended) {
    EXPECT_EQ(got.connected, 1);
    EXPECT_EQ(sent.connected, 1);
    EXPECT_EQ(got.videoFrames, sent.sentFrames) << "frames lost on a connection that stood";
    test::report(key, "connection kept; first frame " + test::fixed(resumed) + " s after the link returned, all " +
                          std::to_string(sent.sentFrames.size()) + " frames that the host accepted arrived");
    return;
  }
  EXPECT_EQ(got.connected, 2);
  EXPECT_EQ(sent.connected, 2);
  EXPECT_EQ(got.disconnected, 1);
  EXPECT_EQ(sent.disconnected, 1);
  // The frames whose send began once the host had the new connection are
  // the last that the client got, all of them, in order.
  std::vector<uint64_t> afterReconnection;
  for (size_t i = 0; i < sent.sentFrames.size(); ++i) {
    if (sent.sentAt[i] >= sent.connectedAt[1]) afterReconnection.push_back(sent.sentFrames[i]);
  }
  const size_t tail = std::min(afterReconnection.size(), got.videoFrames.size());
  EXPECT_EQ(std::vector<uint64_t>(got.videoFrames.end() - static_cast<std::ptrdiff_t>(tail), got.videoFrames.end()),
            afterReconnection)
      << "frames sent after the reconnection were lost";
  test::report(key, "connection ended by the idle time-out; client facade reconnected " +
                        test::fixed(secondsBetween(healed, got.connectedAt[1])) +
                        " s after the link returned, host accepted " +
                        test::fixed(secondsBetween(healed, sent.connectedAt[1])) + " s after; first frame " +
                        test::fixed(resumed) + " s after; all " + std::to_string(afterReconnection.size()) +
                        " frames sent after the reconnection arrived");
}

INSTANTIATE_TEST_SUITE_P(Seconds, EntryPartition, ::testing::Values(5, 10),
                         [](const auto& info) { return std::to_string(info.param) + "s"; });

}  // namespace
}  // namespace velto::remote
