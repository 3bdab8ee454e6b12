// A server engine and a client engine in two network namespaces of the
// test, joined by a link that loses, delays, jitters and partitions: bulk
// data, datagrams, video and handshakes through a faulty network.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixtures.h"
#include "fault_network.h"
#include "metrics_timeline.h"
#include "quic/quic_engine.h"
#include "quic_engine_fixtures.h"
#include "quic_transport_base.h"

namespace velto::remote {
namespace {

using namespace std::chrono_literals;
using Mode = QuicEngineIfc::Mode;
using Clock = std::chrono::steady_clock;
using velto::test::FaultNetwork;
using velto::test::kFaultGuard;
using velto::test::kUnderSanitizer;
using velto::test::report;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string fixed(double value, int digits = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// What an engine reports, with hooks for the bytes of streams and
// datagrams, which run on the engine's threads.
class FaultDelegate : public QuicEngineIfc::Delegate {
 public:
  std::function<void(uint32_t streamId, const void* data, size_t size)> onBytes;
  std::function<void(const void* data, size_t size)> onDatagramBytes;

  void onConnected() override { change([this] { ++connected; }); }
  void onMessage(uint32_t streamId, void* data, size_t length) override {
    if (onBytes) onBytes(streamId, data, length);
  }
  void onMessageSent(uint32_t) override { change([this] { ++sent; }); }
  void onDatagram(void* data, size_t length) override {
    if (onDatagramBytes) onDatagramBytes(data, length);
  }
  void onDisconnected(bool) override { change([this] { ++disconnected; }); }
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}

  template <typename Pred>
  bool waitFor(std::chrono::seconds guard, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, guard, [&] { return pred(*this); });
  }

  // Read under the delegate's lock, in waitFor's predicates only.
  int connected = 0;
  int disconnected = 0;
  uint64_t sent = 0;

 private:
  template <typename F>
  void change(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
};

// One server engine in the host's namespace and one client engine in the
// client's, with the delegates they report to.
struct EnginePair {
  FaultDelegate serverEvents;
  FaultDelegate clientEvents;
  std::unique_ptr<QuicEngine> server;
  std::unique_ptr<QuicEngine> client;
  Clock::time_point connectStart;

  // Starts both; the client begins its handshake at once.
  void start(const FaultNetwork& network, const velto::test::Tls& tls) {
    uint16_t port = 0;
    network.host().run([&] {
      server = std::make_unique<QuicEngine>(Mode::Server, std::string(FaultNetwork::kHostIp) + ":0", &serverEvents,
                                            tls.serverBuilder()->build(), QuicEngine::kDefaultDatagramLimitBytes,
                                            true);
      ASSERT_TRUE(server->start());
      ASSERT_TRUE(server->connect());
      port = velto::test::portOf(server->getEngineCtx()->socket->getLocalAddress());
    });
    ASSERT_NE(port, 0);
    network.client().run([&] {
      client = std::make_unique<QuicEngine>(Mode::Client, std::string(FaultNetwork::kHostIp) + ":" + std::to_string(port),
                                            &clientEvents, tls.clientBuilder(tls.trustDir)->build());
      ASSERT_TRUE(client->start());
      connectStart = Clock::now();
      ASSERT_TRUE(client->connect());
    });
  }

  // Waits for both sides' connected notices; the handshake's seconds, or a
  // negative value when it failed or the guard ran out.
  double waitConnected(std::chrono::seconds guard) {
    const bool up = clientEvents.waitFor(guard, [](auto& e) { return e.connected > 0 || e.disconnected > 0; });
    const double seconds = secondsSince(connectStart);
    if (!up || !clientEvents.waitFor(0s, [](auto& e) { return e.connected > 0; })) return -1;
    if (!serverEvents.waitFor(guard, [](auto& e) { return e.connected > 0; })) return -1;
    return seconds;
  }

  ~EnginePair() {
    // The client first: its close reaches a server that still listens.
    client.reset();
    server.reset();
  }
};

class VideoReceiver;

class EngineFaults : public ::testing::Test {
 protected:
  // Starts `pair` with `receiver` reading the client's streams, and waits
  // for the connection.
  void connectVideo(EnginePair& pair, VideoReceiver& receiver);

  // Declared first, so it outlives the engines and their sockets.
  std::unique_ptr<FaultNetwork> network;
  velto::test::Tls tls;
};

// 50 MB on the video stream, host to client, under random loss both ways;
// the handshake runs at 30% loss.
class EngineBulkUnderLoss : public EngineFaults, public ::testing::WithParamInterface<double> {};

TEST_P(EngineBulkUnderLoss, EveryByteArrivesOnceAndInOrder) {
  const double loss = GetParam();
  VELTO_MAKE_FAULT_NETWORK(network, FaultNetwork::Options{});
  const uint64_t total = (kUnderSanitizer ? 5ull : 50ull) * 1000 * 1000;
  constexpr size_t kChunk = 256 * 1024;
  constexpr uint64_t kSeed = 17;

  ASSERT_TRUE(network->setLoss(30));
  // What the engines' threads report into outlives the engines.
  velto::test::PatternChecker checker(kSeed);
  std::atomic<int64_t> otherStreamBytes{0};
  std::atomic<uint32_t> videoStream{0};
  EnginePair pair;
  pair.clientEvents.onBytes = [&](uint32_t streamId, const void* data, size_t size) {
    uint32_t expected = 0;
    if (videoStream.compare_exchange_strong(expected, streamId) || expected == streamId) {
      checker.take(data, size);
    } else {
      otherStreamBytes += static_cast<int64_t>(size);
    }
  };
  pair.start(*network, tls);
  const double handshake = pair.waitConnected(kFaultGuard);
  ASSERT_GE(handshake, 0) << "no connection at 30% loss";
  ASSERT_TRUE(network->setLoss(loss));

  const auto start = Clock::now();
  uint32_t sentCrc = velto::test::crcOf(0, nullptr, 0);
  std::thread sender([&] {
    for (uint64_t offset = 0; offset < total; offset += kChunk) {
      std::string chunk = velto::test::patternBytes(kSeed, offset, std::min<uint64_t>(kChunk, total - offset));
      sentCrc = velto::test::crcOf(sentCrc, chunk.data(), chunk.size());
      uint32_t id = 0;
      // A full queue holds the sender here: the host's queues block.
      if (!pair.server->send(std::move(chunk), STREAM_TYPE_VIDEO, id)) {
        ADD_FAILURE() << "send refused at offset " << offset;
        return;
      }
    }
  });
  const bool arrived = checker.waitFor(total, kFaultGuard);
  const double seconds = secondsSince(start);
  sender.join();
  const uint64_t lost = pair.server->packetsLost();

  EXPECT_TRUE(arrived) << checker.received() << " of " << total << " bytes arrived";
  EXPECT_EQ(checker.firstMismatch(), -1) << "the stream differs from what was sent";
  EXPECT_EQ(checker.received(), total);
  EXPECT_EQ(checker.checksum(), sentCrc);
  EXPECT_EQ(otherStreamBytes, 0);
  EXPECT_FALSE(pair.clientEvents.waitFor(0s, [](auto& e) { return e.disconnected > 0; }));
  report("loss_" + fixed(loss, 0) + "pct",
         "loss " + fixed(loss, 0) + "%, " + std::to_string(checker.received()) + " of " + std::to_string(total) +
             " bytes intact (crc32 " + (checker.checksum() == sentCrc ? "equal" : "DIFFERENT") + "), " +
             fixed(seconds) + " s (" + fixed(static_cast<double>(total) * 8 / seconds / 1e6, 1) +
             " Mbit/s), handshake at 30% loss " + fixed(handshake) + " s, " + std::to_string(lost) +
             " packets declared lost by the host");
}

INSTANTIATE_TEST_SUITE_P(Loss, EngineBulkUnderLoss, ::testing::Values(2.0, 5.0, 10.0),
                         [](const auto& info) { return "Percent" + std::to_string(static_cast<int>(info.param)); });

// A datagram is one frame of the wire: under loss it arrives whole or not
// at all, and never twice.
TEST_F(EngineFaults, DatagramsArriveWholeOrNotAtAllAndNeverTwice) {
  VELTO_MAKE_FAULT_NETWORK(network, FaultNetwork::Options{});
  const uint32_t count = kUnderSanitizer ? 600 : 3000;
  constexpr uint32_t kInFlight = 4;  // below the datagram queue, which drops the oldest

  struct Side {
    std::mutex mutex;
    std::set<uint32_t> seen;
    uint32_t damaged = 0;
    uint32_t repeated = 0;
    std::string marker;
  };
  Side atServer;
  Side atClient;
  EnginePair pair;  // after the sides it reports into
  // Datagram: sequence number (4), payload size (2), crc32 of the payload
  // (4), then the payload: the sequence number's pattern.
  auto makeDatagram = [](uint32_t seq) {
    const size_t size = 16 + velto::test::patternByte(seq, 1) * 1000 / 255;
    const std::string payload = velto::test::patternBytes(seq, 0, size);
    const uint32_t crc = velto::test::crcOf(0, payload.data(), payload.size());
    std::string datagram(10, '\0');
    for (int i = 0; i < 4; ++i) datagram[i] = static_cast<char>(seq >> (8 * i));
    for (int i = 0; i < 2; ++i) datagram[4 + i] = static_cast<char>(size >> (8 * i));
    for (int i = 0; i < 4; ++i) datagram[6 + i] = static_cast<char>(crc >> (8 * i));
    return datagram + payload;
  };
  auto check = [](Side& side, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(side.mutex);
    if (size < 10) {
      ++side.damaged;
      return;
    }
    uint32_t seq = 0;
    uint32_t crc = 0;
    size_t payload = 0;
    for (int i = 0; i < 4; ++i) seq |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    for (int i = 0; i < 2; ++i) payload |= static_cast<size_t>(bytes[4 + i]) << (8 * i);
    for (int i = 0; i < 4; ++i) crc |= static_cast<uint32_t>(bytes[6 + i]) << (8 * i);
    const std::string expected = velto::test::patternBytes(seq, 0, payload);
    if (size != 10 + payload || crc != velto::test::crcOf(0, bytes + 10, payload) ||
        expected.compare(0, payload, reinterpret_cast<const char*>(bytes + 10), payload) != 0) {
      ++side.damaged;
      return;
    }
    if (!side.seen.insert(seq).second) ++side.repeated;
  };
  pair.serverEvents.onDatagramBytes = [&](const void* data, size_t size) { check(atServer, data, size); };
  pair.clientEvents.onDatagramBytes = [&](const void* data, size_t size) { check(atClient, data, size); };
  pair.serverEvents.onBytes = [&](uint32_t, const void* data, size_t size) {
    std::lock_guard<std::mutex> lock(atServer.mutex);
    atServer.marker.append(static_cast<const char*>(data), size);
  };
  pair.clientEvents.onBytes = [&](uint32_t, const void* data, size_t size) {
    std::lock_guard<std::mutex> lock(atClient.mutex);
    atClient.marker.append(static_cast<const char*>(data), size);
  };
  pair.start(*network, tls);
  ASSERT_GE(pair.waitConnected(kFaultGuard), 0);
  ASSERT_TRUE(network->setLoss(10));

  // Both directions at once, each sender keeping a few datagrams in flight.
  auto send = [&](QuicEngine& engine, FaultDelegate& events, uint32_t firstSeq) {
    for (uint32_t i = 0; i < count; ++i) {
      ASSERT_TRUE(events.waitFor(kFaultGuard, [&](auto& e) { return e.sent + kInFlight > i; }));
      uint32_t id = 0;
      ASSERT_TRUE(engine.sendDatagram(makeDatagram(firstSeq + i), id));
    }
    ASSERT_TRUE(events.waitFor(kFaultGuard, [&](auto& e) { return e.sent == count; }));
  };
  std::thread up([&] { send(*pair.client, pair.clientEvents, 0); });
  std::thread down([&] { send(*pair.server, pair.serverEvents, 1u << 20); });
  up.join();
  down.join();

  // A stream message behind the last datagrams: once it is there, every
  // datagram before it has arrived or was lost on the link, which keeps
  // the order of packets.
  uint32_t id = 0;
  ASSERT_TRUE(pair.client->send("end", STREAM_TYPE_UPSTREAM, id));
  ASSERT_TRUE(pair.server->send("end", STREAM_TYPE_DOWNSTREAM, id));
  ASSERT_TRUE(velto::test::eventually([&] {
    std::scoped_lock lock(atServer.mutex, atClient.mutex);
    return atServer.marker == "end" && atClient.marker == "end";
  }));

  for (Side* side : {&atServer, &atClient}) {
    std::lock_guard<std::mutex> lock(side->mutex);
    EXPECT_EQ(side->damaged, 0u);
    EXPECT_EQ(side->repeated, 0u);
    EXPECT_LE(side->seen.size(), count);
    EXPECT_GT(side->seen.size(), 0u) << "no datagram got through at 10% loss";
  }
  std::lock_guard<std::mutex> lockServer(atServer.mutex);
  std::lock_guard<std::mutex> lockClient(atClient.mutex);
  for (uint32_t seq : atServer.seen) EXPECT_LT(seq, count);
  for (uint32_t seq : atClient.seen) EXPECT_TRUE(seq >= (1u << 20) && seq < (1u << 20) + count);
  report("datagrams_10pct",
         "up " + std::to_string(atServer.seen.size()) + " of " + std::to_string(count) + " arrived, down " +
             std::to_string(atClient.seen.size()) + " of " + std::to_string(count) +
             "; none damaged, none twice");
}

// Reassembles video messages on the client and checks each against the
// frame due next, recording its latency from the host's send call.
class VideoReceiver {
 public:
  explicit VideoReceiver(size_t meanBytes) : meanBytes(meanBytes) {}

  void take(uint32_t streamId, const void* data, size_t size) {
    framing.readRawProtoMessagesFromBuffer(
        streamId, const_cast<void*>(data), size, [&](uint8_t* payload, size_t length, auto) {
          DownstreamMessage message;
          const bool parsed = message.ParseFromArray(payload, static_cast<int>(length));
          const int64_t now = velto::test::steadyNowNs();
          {
            std::lock_guard<std::mutex> lock(mutex);
            if (!parsed) {
              errors.push_back("a frame that does not parse");
            } else if (std::string error = velto::test::checkVideoFrame(message, next, velto::test::videoFrameSize(next, meanBytes));
                       !error.empty()) {
              errors.push_back(error);
            } else {
              latenciesUs.push_back(static_cast<uint64_t>(
                  (now - static_cast<int64_t>(message.video().metadata().display_time().timepoint_ns())) / 1000));
              arrivals.push_back(Clock::now());
            }
            ++next;
          }
          cv.notify_all();
          return parsed;
        });
  }

  bool waitFor(uint64_t frames, std::chrono::seconds guard) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, guard, [&] { return next >= frames; });
  }

  std::mutex mutex;
  std::condition_variable cv;
  uint64_t next = 0;
  std::vector<std::string> errors;
  std::vector<uint64_t> latenciesUs;
  std::vector<Clock::time_point> arrivals;

 private:
  const size_t meanBytes;
  QuicTransportBase framing;
};

void EngineFaults::connectVideo(EnginePair& pair, VideoReceiver& receiver) {
  pair.clientEvents.onBytes = [&receiver](uint32_t streamId, const void* data, size_t size) {
    receiver.take(streamId, data, size);
  };
  pair.start(*network, tls);
  ASSERT_GE(pair.waitConnected(kFaultGuard), 0);
}

// Sends frame after frame at 60 fps from its own thread; a full queue
// holds it, as it holds a host's encoder.
class VideoSender {
 public:
  VideoSender(QuicEngine& engine, uint64_t frames, size_t meanBytes)
      : thread([this, &engine, frames, meanBytes] {
          auto due = Clock::now();
          for (uint64_t seq = 0; seq < frames; ++seq) {
            std::this_thread::sleep_until(due);  // the frame clock, not a synchronisation
            due += std::chrono::microseconds(16667);
            uint32_t id = 0;
            std::string frame = QuicTransportBase::serialize(velto::test::videoFrame(seq, velto::test::videoFrameSize(seq, meanBytes)));
            if (!engine.send(std::move(frame), STREAM_TYPE_VIDEO, id)) {
              ADD_FAILURE() << "send of frame " << seq << " refused";
              return;
            }
            sent = seq + 1;
          }
        }) {}
  ~VideoSender() { thread.join(); }

  std::atomic<uint64_t> sent{0};

 private:
  std::thread thread;
};

// 60 fps of video for 20 s over a link of 20 ms +- 5 ms each way and 1%
// loss: every frame arrives, in order, intact.
TEST_F(EngineFaults, VideoArrivesInOrderUnderDelayJitterAndLoss) {
  VELTO_MAKE_FAULT_NETWORK(network, (FaultNetwork::Options{20, 5}));
  const uint64_t frames = 60 * (kUnderSanitizer ? 8 : 20);
  constexpr size_t kMeanBytes = 4 * 1024;

  VideoReceiver receiver(kMeanBytes);
  EnginePair pair;  // after the receiver it reports into
  ASSERT_NO_FATAL_FAILURE(connectVideo(pair, receiver));
  ASSERT_TRUE(network->setLoss(1));
  {
    VideoSender sender(*pair.server, frames, kMeanBytes);
    ASSERT_TRUE(receiver.waitFor(frames, kFaultGuard)) << receiver.next << " of " << frames << " frames arrived";
  }
  EXPECT_TRUE(network->linkAlive());
  std::lock_guard<std::mutex> lock(receiver.mutex);
  EXPECT_TRUE(receiver.errors.empty()) << receiver.errors.size() << " bad frames, first: " << receiver.errors[0];
  EXPECT_EQ(receiver.latenciesUs.size(), frames);
  const auto latency = velto::tools::distributionOf(receiver.latenciesUs);
  report("video_latency", std::to_string(latency.count) + " frames of " + std::to_string(kMeanBytes / 1024) +
                              " KiB mean at 60 fps, 20+-5 ms each way, 1% loss, send to receipt: p50 " +
                              fixed(latency.p50 / 1e3, 1) + " ms, p99 " + fixed(latency.p99 / 1e3, 1) +
                              " ms, max " + fixed(latency.max / 1e3, 1) + " ms");
}

// A 5-second partition in the middle of a video stream: the connection
// outlives it (the idle time-out is longer), and every frame, those held
// up by it too, arrives in order once the link is back.
TEST_F(EngineFaults, StreamResumesAfterFiveSecondPartition) {
  VELTO_MAKE_FAULT_NETWORK(network, FaultNetwork::Options{});
  constexpr size_t kMeanBytes = 4 * 1024;
  const uint64_t frames = 60 * 10;  // 2 s before, 5 s cut, 3 s after, as sent on time

  VideoReceiver receiver(kMeanBytes);
  EnginePair pair;  // after the receiver it reports into
  ASSERT_NO_FATAL_FAILURE(connectVideo(pair, receiver));

  Clock::time_point healed;
  uint64_t beforeHeal = 0;
  {
    VideoSender sender(*pair.server, frames, kMeanBytes);
    ASSERT_TRUE(receiver.waitFor(120, kFaultGuard));
    ASSERT_TRUE(network->partition());
    std::this_thread::sleep_for(5s);  // the partition's length is the case itself
    {
      std::lock_guard<std::mutex> lock(receiver.mutex);
      beforeHeal = receiver.next;
    }
    ASSERT_TRUE(network->heal());
    healed = Clock::now();
    ASSERT_TRUE(receiver.waitFor(frames, kFaultGuard)) << receiver.next << " of " << frames << " frames arrived";
  }
  EXPECT_FALSE(pair.clientEvents.waitFor(0s, [](auto& e) { return e.disconnected > 0; }));
  EXPECT_FALSE(pair.serverEvents.waitFor(0s, [](auto& e) { return e.disconnected > 0; }));
  std::lock_guard<std::mutex> lock(receiver.mutex);
  EXPECT_TRUE(receiver.errors.empty()) << receiver.errors.size() << " bad frames, first: " << receiver.errors[0];
  ASSERT_EQ(receiver.arrivals.size(), frames);
  ASSERT_LT(beforeHeal, frames);
  const double resumed = std::chrono::duration<double>(receiver.arrivals[beforeHeal] - healed).count();
  const double caughtUp = std::chrono::duration<double>(receiver.arrivals.back() - healed).count();
  report("partition_5s", "first frame " + fixed(resumed) + " s after the link returned, all " +
                             std::to_string(frames) + " frames " + fixed(caughtUp) + " s after; connection kept");
}

// The handshake, the system's included (three streams), at 30% loss both
// ways: 20 trials, four at a time, at least 19 succeed.
TEST_F(EngineFaults, HandshakeSucceedsAtThirtyPercentLoss) {
  VELTO_MAKE_FAULT_NETWORK(network, FaultNetwork::Options{});
  constexpr int kTrials = 20;
  constexpr int kAtOnce = 4;
  ASSERT_TRUE(network->setLoss(30));

  std::vector<double> seconds;
  for (int batch = 0; batch < kTrials / kAtOnce; ++batch) {
    std::vector<std::unique_ptr<EnginePair>> pairs;
    for (int i = 0; i < kAtOnce; ++i) {
      pairs.push_back(std::make_unique<EnginePair>());
      pairs.back()->start(*network, tls);
    }
    // The idle time-out (8 s) ends a handshake that cannot finish; the
    // guard is only against a hang.
    for (auto& pair : pairs) seconds.push_back(pair->waitConnected(kFaultGuard));
  }
  int succeeded = 0;
  std::string times;
  for (size_t i = 0; i < seconds.size(); ++i) {
    if (seconds[i] >= 0) ++succeeded;
    times += (i ? ", " : "") + (seconds[i] >= 0 ? fixed(seconds[i]) + " s" : std::string("failed"));
  }
  report("handshake_30pct", std::to_string(succeeded) + " of " + std::to_string(kTrials) + " succeeded: " + times);
  EXPECT_GE(succeeded, 19);
}

}  // namespace
}  // namespace velto::remote
