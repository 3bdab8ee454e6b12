// A server engine and a client engine in two network namespaces of the
// test, joined by a link that loses packets: bulk data, datagrams and
// handshakes through a faulty network. Video and partitions go through the
// transports (quic_transport_fault_test.cc).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fault_fixtures.h"
#include "fault_network.h"
#include "quic/quic_engine.h"
#include "quic_engine_fixtures.h"

namespace velto::remote {
namespace {

using namespace std::chrono_literals;
using Mode = QuicEngineIfc::Mode;
using Clock = std::chrono::steady_clock;
using velto::test::FaultNetwork;
using velto::test::kFaultGuard;
using velto::test::kUnderSanitizer;
using velto::test::fixed;
using velto::test::report;
using velto::test::secondsSince;

// What an engine reports, with hooks for the bytes of streams and
// datagrams, which run on the engine's threads.
class FaultDelegate : public QuicEngineIfc::Delegate {
 public:
  std::function<void(uint32_t streamId, const void* data, size_t size)> onBytes;
  std::function<void(const void* data, size_t size)> onDatagramBytes;

  void onConnected() override {
    change([this] {
      if (connected++ == 0) connectedAt = Clock::now();
    });
  }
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
  Clock::time_point connectedAt;  // of the first onConnected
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

  // Waits for both sides' connected notices; the seconds from the connect
  // to the client's notice (not to this call's return: pairs are waited
  // for one after another), or a negative value when the handshake failed
  // or the guard ran out.
  double waitConnected(std::chrono::seconds guard) {
    const bool up = clientEvents.waitFor(guard, [](auto& e) { return e.connected > 0 || e.disconnected > 0; });
    Clock::time_point connectedAt;
    if (!up || !clientEvents.waitFor(0s, [&](auto& e) {
          connectedAt = e.connectedAt;
          return e.connected > 0;
        })) {
      return -1;
    }
    if (!serverEvents.waitFor(guard, [](auto& e) { return e.connected > 0; })) return -1;
    return velto::test::secondsBetween(connectStart, connectedAt);
  }

  ~EnginePair() {
    // The client first: its close reaches a server that still listens.
    client.reset();
    server.reset();
  }
};

// A handshake at 30% loss both ways fails now and then, about once in 70
// here, when the probes of a lost flight back off past the idle time-out; a
// client transport then tries again a second later, and so does this. Each
// try is a new pair that `prepare` sets up before it starts.
constexpr int kHandshakeTries = 3;

struct Handshake {
  std::unique_ptr<EnginePair> pair;  // the last one tried
  double seconds = -1;               // of the try that connected
  int tries = 0;
};

Handshake connectUnderLoss(const FaultNetwork& network, const velto::test::Tls& tls,
                           const std::function<void(EnginePair&)>& prepare) {
  Handshake h;
  while (h.seconds < 0 && h.tries < kHandshakeTries) {
    ++h.tries;
    h.pair = std::make_unique<EnginePair>();
    prepare(*h.pair);
    h.pair->start(network, tls);
    h.seconds = h.pair->waitConnected(kFaultGuard);
  }
  return h;
}

class EngineFaults : public ::testing::Test {
 protected:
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
  const Handshake handshake = connectUnderLoss(*network, tls, [&](EnginePair& pair) {
    pair.clientEvents.onBytes = [&](uint32_t streamId, const void* data, size_t size) {
      uint32_t expected = 0;
      if (videoStream.compare_exchange_strong(expected, streamId) || expected == streamId) {
        checker.take(data, size);
      } else {
        otherStreamBytes += static_cast<int64_t>(size);
      }
    };
  });
  ASSERT_GE(handshake.seconds, 0) << "no connection at 30% loss in " << kHandshakeTries << " tries";
  EnginePair& pair = *handshake.pair;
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
             " Mbit/s), handshake at 30% loss " + fixed(handshake.seconds) + " s (try " +
             std::to_string(handshake.tries) + "), " + std::to_string(lost) +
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

// The handshake, the system's included (three streams), at 30% loss both
// ways: 20 trials, four at a time. A trial whose first try fails tries once
// more, as a client transport would. Nearly every first try succeeds, and
// with the second try nearly every trial connects; the thresholds leave room
// for the rare failure of a try (about one in 70) without letting a broken
// recovery, which would fail most tries, pass.
TEST_F(EngineFaults, HandshakeSucceedsAtThirtyPercentLoss) {
  VELTO_MAKE_FAULT_NETWORK(network, FaultNetwork::Options{});
  constexpr int kTrials = 20;
  constexpr int kAtOnce = 4;
  ASSERT_TRUE(network->setLoss(30));

  std::vector<double> firstTries;
  int connected = 0;
  for (int batch = 0; batch < kTrials / kAtOnce; ++batch) {
    std::vector<std::unique_ptr<EnginePair>> pairs;
    for (int i = 0; i < kAtOnce; ++i) {
      pairs.push_back(std::make_unique<EnginePair>());
      pairs.back()->start(*network, tls);
    }
    // The idle time-out (8 s) ends a handshake that cannot finish; the
    // guard is only against a hang.
    std::vector<std::unique_ptr<EnginePair>> secondTries;
    for (auto& pair : pairs) {
      firstTries.push_back(pair->waitConnected(kFaultGuard));
      if (firstTries.back() >= 0) {
        ++connected;
        continue;
      }
      secondTries.push_back(std::make_unique<EnginePair>());
      secondTries.back()->start(*network, tls);
    }
    for (auto& pair : secondTries) {
      if (pair->waitConnected(kFaultGuard) >= 0) ++connected;
    }
  }
  int firstSucceeded = 0;
  std::string times;
  for (size_t i = 0; i < firstTries.size(); ++i) {
    if (firstTries[i] >= 0) ++firstSucceeded;
    times += (i ? ", " : "") + (firstTries[i] >= 0 ? fixed(firstTries[i]) + " s" : std::string("failed"));
  }
  report("handshake_30pct", std::to_string(firstSucceeded) + " of " + std::to_string(kTrials) +
                                " succeeded at the first try: " + times + "; " + std::to_string(connected) +
                                " of " + std::to_string(kTrials) + " within two tries");
  EXPECT_GE(firstSucceeded, kTrials - 3);
  EXPECT_GE(connected, kTrials - 1);
}

}  // namespace
}  // namespace velto::remote
