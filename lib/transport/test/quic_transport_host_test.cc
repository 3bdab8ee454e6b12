// The host transport over a real server engine on loopback, with a
// client-mode engine as its peer, a recording application delegate and
// recording host metrics.
#include "quic_transport_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bounded_parse.h"
#include "log.h"
#include "bound_ports.h"
#include "log_capture.h"
#include "one_shot_hook.h"
#include "quic/quic_engine.h"
#include "quic/quic_engine_factory.h"
#include "quic/stream_handshake.h"
#include "quic_engine_fixtures.h"
#include "recording_metrics.h"

namespace velto::test {

// Reads what the tests need of the transport's table of messages in flight.
class QuicTransportHostPeer {
 public:
  static size_t pendingMessageCount(remote::QuicTransportHost& host) {
    std::lock_guard<std::mutex> lock(host.pendingMessagesMutex);
    return host.pendingMessages.size();
  }
  // What the reassembly of upstream frames holds now.
  static size_t bufferedBytes(remote::QuicTransportHost& host) {
    return static_cast<remote::QuicTransportBase&>(host).bufferedBytes();
  }
};

}  // namespace velto::test

namespace velto::remote {
namespace {

using velto::test::EventLog;
using velto::test::eventually;
using velto::test::frameHeader;
using velto::test::finishWithinHangGuard;
using velto::test::Gate;
using velto::test::kHangGuard;
using velto::test::LogCapture;
using velto::test::LossyRelay;
using velto::test::OneShotHook;
using velto::test::portOf;
using velto::test::queueOf;
using velto::test::RawClient;
using velto::test::RecordingDelegate;
using velto::test::RecordingHostMetrics;
using velto::test::Tls;
using velto::test::upstreamRequestUnit;
using Mode = QuicEngineIfc::Mode;

// What the application's delegate heard.
struct AppEvents {
  int connected = 0;
  int disconnected = 0;
  std::vector<uint32_t> messageIds;
};

class RecordingApp : public TransportHost::Delegate, public EventLog<AppEvents> {
 public:
  void onConnected() override {
    record([](AppEvents& e) { ++e.connected; });
    afterConnect.run();
  }
  void onMessageReceived(const UpstreamMessage& message) override {
    record([&](AppEvents& e) { e.messageIds.push_back(message.message_id()); });
    messageGate.pass();
    afterMessage.run();
  }
  void onDisconnected() override {
    record([](AppEvents& e) { ++e.disconnected; });
    afterDisconnect.run();
  }

  Gate messageGate;  // holds the host's engine thread, engine lock and all
  // Run inside the next onConnected, onMessageReceived or onDisconnected,
  // once it is recorded.
  OneShotHook afterConnect;
  OneShotHook afterMessage;
  OneShotHook afterDisconnect;
};

// A real server engine behind the interface the transport sees. With
// `reportBeforeReturn`, a send returns only once the engine has reported its
// message sent: the transport then hears of it before it can record it. It
// fails the test if it is destroyed while a call is still inside it.
class LoopbackEngine : public QuicEngineIfc {
 public:
  LoopbackEngine(QuicEngineIfc::Delegate* transport, bool reportBeforeReturn)
      : relay(*this, transport), reportBeforeReturn(reportBeforeReturn) {}
  ~LoopbackEngine() override { EXPECT_EQ(callsInside.load(), 0) << "engine released under a running call"; }

  QuicEngineIfc::Delegate* delegateForEngine() { return &relay; }
  void setEngine(std::unique_ptr<QuicEngineIfc> made) { engine = std::move(made); }
  QuicEngine& real() { return dynamic_cast<QuicEngine&>(*engine); }

  bool start() override { return engine->start(); }
  void stop() override { engine->stop(); }
  bool connect() override { return engine->connect(); }
  void disconnect() override { engine->disconnect(); }
  bool send(std::string&& data, StreamType type, uint32_t& msgId) override {
    Inside inside(callsInside);
    if (!engine->send(std::move(data), type, msgId)) {
      // Once armed, the refused sender stays in the engine's call.
      afterRefusal.pass();
      return false;
    }
    return reported(msgId);
  }
  bool sendDatagram(std::string&& data, uint32_t& msgId) override {
    Inside inside(callsInside);
    return engine->sendDatagram(std::move(data), msgId) && reported(msgId);
  }
  bool restartStream(StreamType type) override { return engine->restartStream(type); }
  uint32_t getDatagramSizeLimit() const override {
    Inside inside(callsInside);
    return engine->getDatagramSizeLimit();
  }
  float congestionRatio() const override {
    Inside inside(callsInside);
    return engine->congestionRatio();
  }
  uint64_t packetsLost() const override { return engine->packetsLost(); }
  uint64_t congestionWindow() const override {
    Inside inside(callsInside);
    return engine->congestionWindow();
  }
  void closeConnection(uint64_t code, const std::string& reason) override {
    Inside inside(callsInside);
    engine->closeConnection(code, reason);
  }
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override {
    engine->onCloseFrameReceived(isAppError, code, std::move(reason));
  }
  void onNewStream(uint64_t streamId, StreamType type) override { engine->onNewStream(streamId, type); }
  bool insideCallback() const override { return engine->insideCallback(); }
  void stopAfterCallback(std::shared_ptr<QuicEngineIfc> self) override {
    engine->stopAfterCallback(std::move(self));
  }

  Gate afterRefusal;

  // What the engine handed the transport: stream chunks and datagrams.
  struct Handed {
    int chunks = 0;
    int datagrams = 0;
  };
  // Whether the transport has had `chunks` stream chunks and `datagrams`
  // datagrams (each call returned); false after the hang guard.
  bool waitHanded(int chunks, int datagrams) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kHangGuard,
                       [&] { return handed.chunks >= chunks && handed.datagrams >= datagrams; });
  }

 private:
  template <typename Change>
  void handedOver(Change change) {
    std::lock_guard<std::mutex> lock(mutex);
    change(handed);
    cv.notify_all();
  }

  // Passes every callback on to the transport and notes the sent ids.
  class Relay : public QuicEngineIfc::Delegate {
   public:
    Relay(LoopbackEngine& owner, QuicEngineIfc::Delegate* transport) : owner(owner), transport(transport) {}
    void onConnected() override { transport->onConnected(); }
    void onMessage(uint32_t streamId, void* data, size_t length) override {
      transport->onMessage(streamId, data, length);
      owner.handedOver([](Handed& handed) { ++handed.chunks; });
    }
    void onMessageSent(uint32_t msgId) override {
      transport->onMessageSent(msgId);
      std::lock_guard<std::mutex> lock(owner.mutex);
      owner.sent.insert(msgId);
      owner.cv.notify_all();
    }
    void onDatagram(void* data, size_t length) override {
      transport->onDatagram(data, length);
      owner.handedOver([](Handed& handed) { ++handed.datagrams; });
    }
    void onDisconnected(bool certificateVerificationFailed) override {
      transport->onDisconnected(certificateVerificationFailed);
    }
    void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override {
      transport->onCloseFrameReceived(isAppError, code, std::move(reason));
    }
    void onStreamClosed(uint32_t streamId) override { transport->onStreamClosed(streamId); }

   private:
    LoopbackEngine& owner;
    QuicEngineIfc::Delegate* transport;
  };

  class Inside {
   public:
    explicit Inside(std::atomic<int>& count) : count(count) { ++count; }
    ~Inside() { --count; }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    std::atomic<int>& count;
  };

  bool reported(uint32_t msgId) {
    if (!reportBeforeReturn) return true;
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return sent.count(msgId) > 0; }));
    return true;
  }

  Relay relay;
  const bool reportBeforeReturn;
  std::unique_ptr<QuicEngineIfc> engine;
  mutable std::atomic<int> callsInside{0};
  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_set<uint32_t> sent;
  Handed handed;
};

// Makes real server engines, each behind a LoopbackEngine the test can reach.
class LoopbackEngineFactory : public QuicEngineFactory {
 public:
  LoopbackEngineFactory(std::shared_ptr<SslContextBuilder>&& builder, bool reportBeforeReturn)
      : QuicEngineFactory(std::move(builder)), reportBeforeReturn(reportBeforeReturn) {}

  std::unique_ptr<QuicEngineIfc> createServerEngine(const std::string& address,
                                                    QuicEngineIfc::Delegate* delegate) override {
    auto wrapper = std::make_unique<LoopbackEngine>(delegate, reportBeforeReturn);
    std::unique_ptr<QuicEngineIfc> made = QuicEngineFactory::createServerEngine(address, wrapper->delegateForEngine());
    if (!made) return nullptr;
    wrapper->setEngine(std::move(made));
    latest = wrapper.get();
    return wrapper;
  }

  // The engine of the latest start; valid while the transport holds it.
  LoopbackEngine* latest = nullptr;

 private:
  const bool reportBeforeReturn;
};

// Host metrics that also note, at each VideoSentEnd, the connection's loss
// total and whether the frame's VideoSentStart came first.
class CheckedHostMetrics : public RecordingHostMetrics {
 public:
  void VideoSentEnd(RenderedFrameId frameId, uint64_t packetsDropped) override {
    bool startFirst = false;
    for (const auto& start : snapshot().videoSentStart) startFirst |= start.renderedFrameId == frameId.value();
    {
      std::lock_guard<std::mutex> lock(mutex);
      totalsAtEnd.push_back(lostTotal ? lostTotal() : 0);
      endsWithoutStart += startFirst ? 0 : 1;
    }
    RecordingHostMetrics::VideoSentEnd(frameId, packetsDropped);
  }
  std::vector<uint64_t> totals() {
    std::lock_guard<std::mutex> lock(mutex);
    return totalsAtEnd;
  }
  int endsBeforeStart() {
    std::lock_guard<std::mutex> lock(mutex);
    return endsWithoutStart;
  }

  std::function<uint64_t()> lostTotal;  // set before the host starts

 private:
  std::mutex mutex;
  std::vector<uint64_t> totalsAtEnd;
  int endsWithoutStart = 0;
};

// Packets the engine's connection has declared lost since it began.
uint64_t lostTotal(QuicEngine& engine) {
  return engine.getEngineCtx()->withConnection(
      [](const QuicConnCtx* conn) -> uint64_t { return conn && conn->conn ? conn->conn->lostPackets() : 0; });
}

// The QUIC id of the peer's stream of `type`.
uint32_t streamIdOf(QuicEngine& engine, StreamType type) {
  const uint32_t id = engine.getEngineCtx()->withConnection([&](const QuicConnCtx* conn) {
    const QuicStreamCtx* stream = findStreamByType(conn, type);
    return stream ? static_cast<uint32_t>(stream->id) : UINT32_MAX;
  });
  EXPECT_NE(id, UINT32_MAX);
  return id;
}

// The downstream messages framed in `bytes`, as the client's reassembly reads them.
std::vector<DownstreamMessage> framesIn(std::string bytes) {
  std::vector<DownstreamMessage> messages;
  if (bytes.empty()) return messages;
  QuicTransportBase reassembly;
  reassembly.readRawProtoMessagesFromBuffer(0, bytes.data(), bytes.size(),
                                            [&](uint8_t* payload, size_t size, QuicTransportBase::Clock::time_point) {
                                              messages.emplace_back();
                                              return messages.back().ParseFromArray(payload, static_cast<int>(size));
                                            });
  return messages;
}

std::unique_ptr<DownstreamMessage> videoMessage(uint64_t frameId, size_t bitstreamSize = 16, uint64_t displayNs = 0) {
  auto message = std::make_unique<DownstreamMessage>();
  Video* video = message->mutable_video();
  video->set_encoded_bitstream(std::string(bitstreamSize, 'v'));
  video->mutable_metadata()->set_rendered_frame_id(frameId);
  video->mutable_metadata()->mutable_display_time()->set_timepoint_ns(displayNs);
  return message;
}

std::unique_ptr<DownstreamMessage> audioMessage(uint64_t frameNumber) {
  auto message = std::make_unique<DownstreamMessage>();
  message->mutable_audio()->set_encoded_bitstream("pcm");
  message->mutable_audio()->set_frame_number(frameNumber);
  return message;
}

std::unique_ptr<DownstreamMessage> withHostRecord(std::unique_ptr<DownstreamMessage> message) {
  message->add_host_frame_metrics()->set_rendered_frame_id(1);
  return message;
}

// A video message whose frame, header included, is exactly `frameSize` bytes.
std::unique_ptr<DownstreamMessage> videoOfFrameSize(uint64_t frameId, size_t frameSize) {
  for (size_t bitstream = frameSize; bitstream > 0; --bitstream) {
    auto message = videoMessage(frameId, bitstream);
    if (QuicTransportBase::serialize(*message).size() == frameSize) return message;
  }
  ADD_FAILURE() << "no video message of frame size " << frameSize;
  return nullptr;
}

std::string upstreamFrame(uint32_t messageId) {
  UpstreamMessage message;
  message.set_message_id(messageId);
  return QuicTransportBase::serialize(message);
}

std::vector<uint64_t> frameIdsOf(const std::vector<velto::test::HostMetricsEvents::SentEnd>& ends) {
  std::vector<uint64_t> ids;
  for (const auto& end : ends) ids.push_back(end.renderedFrameId);
  return ids;
}

class HostLoopback : public ::testing::Test {
 protected:
  void SetUp() override { makeHost(false); }

  void makeHost(bool reportBeforeReturn) {
    auto factory = std::make_unique<LoopbackEngineFactory>(tls.serverBuilder(), reportBeforeReturn);
    engines = factory.get();
    host = std::make_unique<QuicTransportHost>(std::move(factory), metrics);
  }

  // Starts the host on a kernel-chosen port and returns it.
  uint16_t startHost() {
    EXPECT_TRUE(host->start("127.0.0.1:0", app));
    EXPECT_NE(engines->latest, nullptr);
    hostPort = portOf(hostEngine().getEngineCtx()->socket->getLocalAddress());
    return hostPort;
  }
  QuicEngine& hostEngine() { return engines->latest->real(); }

  // A connected peer: the peer and the application have heard onConnected.
  std::unique_ptr<QuicEngine> connectPeer(RecordingDelegate& events, uint16_t port = 0) {
    // Read before connecting: the host may hear of the connection before
    // connect returns.
    const int before = app->snapshot().connected;
    auto client = std::make_unique<QuicEngine>(Mode::Client, "127.0.0.1:" + std::to_string(port ? port : hostPort),
                                               &events, tls.clientBuilder(tls.trustDir)->build());
    EXPECT_TRUE(client->start());
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(events.waitFor([](auto& e) { return e.connected == 1; }));
    EXPECT_TRUE(app->waitFor([&](const AppEvents& e) { return e.connected > before; }));
    return client;
  }

  void connect() {
    startHost();
    peer = connectPeer(peerEvents);
  }

  static void sendFromPeer(QuicEngine& peer, const std::string& frame) {
    uint32_t id = 0;
    EXPECT_TRUE(peer.send(std::string(frame), STREAM_TYPE_UPSTREAM, id));
  }
  static void datagramFromPeer(QuicEngine& peer, const std::string& bytes) {
    uint32_t id = 0;
    EXPECT_TRUE(peer.sendDatagram(std::string(bytes), id));
  }

  void TearDown() override {
    // No engine thread stays held at shutdown.
    app->messageGate.open();
    peerEvents.messageGate.open();
    peerEvents.sentGate.open();
  }

  Tls tls;
  std::shared_ptr<CheckedHostMetrics> metrics = std::make_shared<CheckedHostMetrics>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  RecordingDelegate peerEvents;
  LoopbackEngineFactory* engines = nullptr;  // owned by the host
  uint16_t hostPort = 0;
  std::unique_ptr<QuicTransportHost> host;
  std::unique_ptr<QuicEngine> peer;
};

TEST(StreamChoice, VideoGoesOnTheVideoStreamAndEverythingElseDownstream) {
  struct Case {
    const char* name;
    std::unique_ptr<DownstreamMessage> message;
    StreamType expected;
  };
  Case cases[] = {
      {"video", videoMessage(1), STREAM_TYPE_VIDEO},
      {"video with audio and a record", withHostRecord(videoMessage(1)), STREAM_TYPE_VIDEO},
      {"audio", audioMessage(1), STREAM_TYPE_DOWNSTREAM},
      {"host record", withHostRecord(std::make_unique<DownstreamMessage>()), STREAM_TYPE_DOWNSTREAM},
      {"empty", std::make_unique<DownstreamMessage>(), STREAM_TYPE_DOWNSTREAM},
  };
  cases[1].message->mutable_audio()->set_frame_number(2);
  for (const Case& c : cases) EXPECT_EQ(getStreamType(*c.message), c.expected) << c.name;
}

TEST_F(HostLoopback, TheClientReceivesVideoOnStreamThreeAndTheRestOnStreamTwo) {
  connect();
  ASSERT_TRUE(host->send(videoMessage(7)));
  ASSERT_TRUE(host->send(audioMessage(8)));
  ASSERT_TRUE(host->send(withHostRecord(std::make_unique<DownstreamMessage>())));
  auto both = videoMessage(9);
  both->mutable_audio()->set_frame_number(10);
  ASSERT_TRUE(host->send(std::move(both)));

  const uint32_t videoStream = streamIdOf(*peer, STREAM_TYPE_VIDEO);
  const uint32_t downStream = streamIdOf(*peer, STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(peerEvents.waitFor([&](auto& e) {
    return framesIn(e.received[videoStream]).size() == 2 && framesIn(e.received[downStream]).size() == 2;
  }));
  const auto events = peerEvents.snapshot();
  const auto video = framesIn(events.received.at(videoStream));
  const auto down = framesIn(events.received.at(downStream));
  EXPECT_EQ(video[0].video().metadata().rendered_frame_id(), 7u);
  EXPECT_EQ(video[1].video().metadata().rendered_frame_id(), 9u);
  EXPECT_EQ(video[1].audio().frame_number(), 10u);
  EXPECT_EQ(down[0].audio().frame_number(), 8u);
  EXPECT_FALSE(down[0].has_video());
  EXPECT_EQ(down[1].host_frame_metrics_size(), 1);
  EXPECT_FALSE(down[1].has_video());
}

TEST_F(HostLoopback, ReportsVideoSentStartInMicrosecondsThenVideoSentEnd) {
  connect();
  ASSERT_TRUE(host->send(videoMessage(42, 1000, 1234567891999ull)));
  ASSERT_TRUE(metrics->waitFor([](auto& e) { return e.videoSentEnd.size() == 1; }));
  const auto events = metrics->snapshot();
  ASSERT_EQ(events.videoSentStart.size(), 1u);
  EXPECT_EQ(events.videoSentStart[0].renderedFrameId, 42u);
  EXPECT_EQ(events.videoSentStart[0].videoSize, 1000u);
  EXPECT_EQ(events.videoSentStart[0].targetDisplay, 1234567891u);
  EXPECT_EQ(events.videoSentEnd[0].renderedFrameId, 42u);
  EXPECT_EQ(metrics->endsBeforeStart(), 0);
  // Messages without video report neither.
  ASSERT_TRUE(host->send(audioMessage(1)));
  ASSERT_TRUE(host->sendUnreliably(audioMessage(2)));
  EXPECT_EQ(metrics->snapshot().videoSentStart.size(), 1u);
}

TEST_F(HostLoopback, EachVideoSentEndCarriesOnlyTheLossesSinceThePreviousOne) {
  startHost();
  metrics->lostTotal = [this] { return lostTotal(hostEngine()); };
  LossyRelay relay(hostPort);
  peer = connectPeer(peerEvents, relay.port());
  const uint32_t videoStream = streamIdOf(*peer, STREAM_TYPE_VIDEO);

  relay.dropping = true;
  const size_t big = 2 * 1024 * 1024;
  size_t expectedBytes = 0;
  // Each message goes out once losses were declared after the previous
  // report, so that every report has losses of its own to carry.
  for (uint64_t frame = 1; frame <= 3; ++frame) {
    const size_t size = frame < 3 ? big : 100;
    auto message = videoMessage(frame, size);
    expectedBytes += QuicTransportBase::serialize(*message).size();
    ASSERT_TRUE(host->send(std::move(message)));
    ASSERT_TRUE(metrics->waitFor([&](auto& e) { return e.videoSentEnd.size() == frame; }));
    ASSERT_TRUE(peerEvents.waitFor([&](auto& e) { return e.received[videoStream].size() == expectedBytes; }));
    const uint64_t reportedTotal = metrics->totals().back();
    if (frame < 3) {
      ASSERT_TRUE(eventually([&] { return lostTotal(hostEngine()) > reportedTotal; }));
    }
  }
  relay.dropping = false;

  const auto ends = metrics->snapshot().videoSentEnd;
  const auto totals = metrics->totals();
  EXPECT_EQ(frameIdsOf(ends), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_GT(ends[1].packetsDropped, 0u);
  EXPECT_GT(ends[2].packetsDropped, 0u);
  // The reports add up to the total at the last one: none counts the
  // losses that an earlier one already carried.
  uint64_t sum = 0;
  for (size_t i = 0; i < ends.size(); ++i) {
    sum += ends[i].packetsDropped;
    EXPECT_LE(sum, totals[i]) << "report " << i;
  }
  EXPECT_GT(sum, totals[1]);
}

TEST_F(HostLoopback, NoVideoSentEndForARefusedMessageOrOneCarryingHostRecords) {
  LogCapture log;
  EXPECT_FALSE(host->send(videoMessage(10)));
  EXPECT_TRUE(log.contains(kLogWarn, "Failed to send DownstreamMessage, Audio=0, Video=1"));
  startHost();
  // Started, but no client yet: the engine refuses.
  auto refused = videoMessage(11);
  refused->mutable_audio()->set_frame_number(1);
  EXPECT_FALSE(host->send(std::move(refused)));
  EXPECT_TRUE(log.contains(kLogWarn, "Failed to send DownstreamMessage, Audio=1, Video=1"));
  EXPECT_FALSE(host->sendUnreliably(videoMessage(12)));

  peer = connectPeer(peerEvents);
  ASSERT_TRUE(host->send(withHostRecord(videoMessage(13))));
  ASSERT_TRUE(host->sendUnreliably(withHostRecord(videoMessage(14))));
  ASSERT_TRUE(host->send(videoMessage(15)));
  ASSERT_TRUE(host->sendUnreliably(videoMessage(16)));

  const uint32_t videoStream = streamIdOf(*peer, STREAM_TYPE_VIDEO);
  ASSERT_TRUE(peerEvents.waitFor(
      [&](auto& e) { return framesIn(e.received[videoStream]).size() == 2 && e.datagrams.size() == 2; }));
  // Reports come in queue order: 13 and 14 were reported before 15 and 16.
  ASSERT_TRUE(metrics->waitFor([](auto& e) { return e.videoSentEnd.size() == 2; }));
  const auto events = metrics->snapshot();
  const std::vector<uint64_t> endedIds = frameIdsOf(events.videoSentEnd);
  const std::multiset<uint64_t> ended(endedIds.begin(), endedIds.end());
  EXPECT_EQ(ended, (std::multiset<uint64_t>{15, 16}));
  std::vector<uint64_t> started;
  for (const auto& start : events.videoSentStart) started.push_back(start.renderedFrameId);
  EXPECT_EQ(started, (std::vector<uint64_t>{10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(metrics->endsBeforeStart(), 0);
}

TEST_F(HostLoopback, SendsADatagramOfExactlyTheLimitAndRefusesOneByteMore) {
  connect();
  // The limit is the room a datagram has on the connection, which may grow
  // to 1200 only after connecting.
  ASSERT_TRUE(eventually([&] { return host->getMaxUnreliableMsgSize() == 1200; }));

  ASSERT_TRUE(host->sendUnreliably(videoOfFrameSize(20, 1200)));
  ASSERT_TRUE(peerEvents.waitFor([](auto& e) { return e.datagrams.size() == 1; }));
  EXPECT_EQ(peerEvents.snapshot().datagrams[0].size(), 1200u);
  ASSERT_TRUE(metrics->waitFor([](auto& e) { return e.videoSentEnd.size() == 1; }));
  EXPECT_EQ(metrics->snapshot().videoSentEnd[0].renderedFrameId, 20u);

  LogCapture log;
  EXPECT_FALSE(host->sendUnreliably(videoOfFrameSize(21, 1201)));
  EXPECT_TRUE(log.contains(kLogError, "Message too big (1201 bytes) to send unreliably. Limit: 1200 bytes."));
  const auto events = metrics->snapshot();
  ASSERT_EQ(events.videoSentStart.size(), 2u);
  EXPECT_EQ(events.videoSentStart[1].renderedFrameId, 21u);
  EXPECT_EQ(events.videoSentEnd.size(), 1u);
}

TEST_F(HostLoopback, PassesUpstreamMessagesOnAndDropsWhatDoesNotParse) {
  connect();
  LogCapture log;
  // Stream: a frame that does not parse is dropped silently, the stream goes on.
  sendFromPeer(*peer, std::string("\x03\x00\x00\x00\xff\xff\xff", 7) + upstreamFrame(5));
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.messageIds.size() == 1; }));

  datagramFromPeer(*peer, std::string(4, '\0'));  // a header alone: an empty message
  datagramFromPeer(*peer, "abc");
  datagramFromPeer(*peer, std::string("\x02\x00\x00\x00\xff\xff", 6));
  // The header of a datagram is not read: its real length counts.
  UpstreamMessage last;
  last.set_message_id(9);
  datagramFromPeer(*peer, std::string("\xff\xff\xff\xff", 4) + last.SerializeAsString());
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.messageIds.size() == 3; }));

  EXPECT_EQ(app->snapshot().messageIds, (std::vector<uint32_t>{5, 0, 9}));
  EXPECT_EQ(metrics->snapshot().upstreamMessagesReceived, (std::vector<uint32_t>{5, 0, 9}));
  EXPECT_TRUE(log.contains(kLogWarn, "onDatagram(") &&
              log.contains(kLogWarn, "Incoming datagram not big enough. Buffer length: 3 bytes."));
  EXPECT_TRUE(log.contains(kLogWarn, "Failed to parse datagram of size: 2 bytes."));
  EXPECT_EQ(log.count("Failed to parse"), 1u);
}

// A frame's bytes do not bound what its parse holds: records of empty
// nested messages are a few bytes each on the wire.
TEST_F(HostLoopback, RefusesAFrameThatWouldParseIntoTooManyObjectsAndDeliversTheNext) {
  connect();
  LogCapture log;
  // Each record and its three nested messages: the bound exactly.
  UpstreamMessage atBound;
  atBound.set_message_id(2);
  for (size_t i = 0; i < kMaxParsedObjects / 4; ++i) {
    ClientFrameMetrics& record = *atBound.add_client_frame_metrics();
    record.mutable_graphics_client_perf_info();
    record.mutable_graphics_session_compositor_timing_data();
    record.mutable_graphics_session_client_timing_data();
  }
  UpstreamMessage overBound = atBound;
  overBound.set_message_id(1);
  overBound.add_client_frame_metrics();

  sendFromPeer(*peer, QuicTransportBase::serialize(overBound) + QuicTransportBase::serialize(atBound) +
                          upstreamFrame(3));
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.messageIds.size() == 2; }));
  EXPECT_EQ(app->snapshot().messageIds, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(metrics->snapshot().upstreamMessagesReceived, (std::vector<uint32_t>{2, 3}));
  // Refused as a frame that does not parse: without a line.
  EXPECT_EQ(log.count("Failed to parse"), 0u);
}

TEST_F(HostLoopback, ClearsTheMetricsStorageOnEachConnectionAndGoesOnWhenThatFails) {
  metrics->storage.setResult(false);
  LogCapture log;
  connect();
  EXPECT_EQ(metrics->storage.clearCount(), 1);
  EXPECT_TRUE(log.contains(kLogError, "Failed to clear metrics storage."));
  EXPECT_TRUE(host->isClientConnected());
  sendFromPeer(*peer, upstreamFrame(3));
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.messageIds.size() == 1; }));

  // The peer's close frame reaches only the log.
  peer->disconnect();
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.disconnected == 1; }));
  EXPECT_FALSE(host->isClientConnected());
  EXPECT_TRUE(log.contains(kLogDebug, "onCloseFrameReceived, code: 0, reason: "));

  metrics->storage.setResult(true);
  ASSERT_TRUE(peer->connect());
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.connected == 2; }));
  EXPECT_EQ(metrics->storage.clearCount(), 2);
}

TEST_F(HostLoopback, AReleasedDelegateHearsNothing) {
  startHost();
  // The host keeps the delegate only weakly.
  std::weak_ptr<RecordingApp> released = app;
  app = std::make_shared<RecordingApp>();  // never given to the host
  ASSERT_TRUE(released.expired());

  auto client = std::make_unique<QuicEngine>(Mode::Client, "127.0.0.1:" + std::to_string(hostPort), &peerEvents,
                                             tls.clientBuilder(tls.trustDir)->build());
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(peerEvents.waitFor([](auto& e) { return e.connected == 1; }));
  ASSERT_TRUE(eventually([&] { return host->isClientConnected(); }));
  // A whole frame and the start of the next, then a datagram: once the
  // engine has handed all of it over, nothing was reported and no partial
  // frame is kept.
  const std::string partial = upstreamFrame(3);
  sendFromPeer(*client, upstreamFrame(1) + partial.substr(0, partial.size() - 1));
  datagramFromPeer(*client, upstreamFrame(2));
  ASSERT_TRUE(engines->latest->waitHanded(1, 1));
  EXPECT_TRUE(metrics->snapshot().upstreamMessagesReceived.empty());
  EXPECT_EQ(velto::test::QuicTransportHostPeer::bufferedBytes(*host), 0u);
  client->disconnect();
  ASSERT_TRUE(eventually([&] { return !host->isClientConnected(); }));
  EXPECT_TRUE(metrics->snapshot().upstreamMessagesReceived.empty());
  EXPECT_EQ(metrics->storage.clearCount(), 1);
}

TEST_F(HostLoopback, StartTwiceIsRefused) {
  startHost();
  LogCapture log;
  EXPECT_FALSE(host->start("127.0.0.1:0", app));
  EXPECT_TRUE(log.contains(kLogError, "Server already started."));
  EXPECT_EQ(host->getMaxUnreliableMsgSize(), 1200u);
}

TEST_F(HostLoopback, AFailedStartKeepsRefusingUntilStop) {
  LogCapture log;
  EXPECT_FALSE(host->start("127.0.0.1", app));  // no port: the engine cannot bind
  EXPECT_TRUE(log.contains(kLogError, "Failed to start QUIC server."));
  EXPECT_FALSE(host->start("127.0.0.1:0", app));
  EXPECT_TRUE(log.contains(kLogError, "Server already started."));
  // The kept engine answers the getters.
  EXPECT_EQ(host->getMaxUnreliableMsgSize(), 1200u);
  EXPECT_FLOAT_EQ(host->congestionRatio(), 1.0f);
  EXPECT_TRUE(host->stop());
  EXPECT_EQ(host->getMaxUnreliableMsgSize(), 0u);
  connect();
}

TEST_F(HostLoopback, NoEngineWithoutATlsContext) {
  auto builder = tls.serverBuilder();
  builder->setCertLocation((tls.dir.path() / "missing.crt").string());
  host = std::make_unique<QuicTransportHost>(std::make_unique<QuicEngineFactory>(std::move(builder)), metrics);
  LogCapture log;
  EXPECT_FALSE(host->start("127.0.0.1:0", app));
  EXPECT_FALSE(host->start("127.0.0.1:0", app));
  EXPECT_EQ(log.count("Failed to create QUIC server"), 2u);
  EXPECT_FALSE(log.contains("Server already started."));
  EXPECT_EQ(host->getMaxUnreliableMsgSize(), 0u);
}

TEST_F(HostLoopback, StopWithAConnectedClientTellsTheDelegateBeforeReturning) {
  connect();
  EXPECT_TRUE(host->isClientConnected());
  EXPECT_TRUE(host->stop());
  EXPECT_EQ(app->snapshot().disconnected, 1);
  EXPECT_FALSE(host->isClientConnected());
  ASSERT_TRUE(peerEvents.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  EXPECT_TRUE(host->stop());
  EXPECT_EQ(app->snapshot().disconnected, 1);

  // A new start makes a new engine from the same factory.
  RecordingDelegate againEvents;
  startHost();
  auto again = connectPeer(againEvents);
  EXPECT_EQ(app->snapshot().connected, 2);
  EXPECT_EQ(metrics->storage.clearCount(), 2);
  host.reset();
  EXPECT_EQ(app->snapshot().disconnected, 2);
}

TEST_F(HostLoopback, AClientThatLeavesBeforeItsStreamsAreUpBringsOnlyOnDisconnected) {
  startHost();
  RawClient raw(tls.clientBuilder(tls.trustDir)->build(), hostPort);
  // Two of the three streams complete their handshakes.
  for (StreamType type : {STREAM_TYPE_UPSTREAM, STREAM_TYPE_DOWNSTREAM}) {
    CreateStreamRequest request;
    request.set_request_id(100 + type);
    request.set_stream_type(type);
    const uint64_t id = raw.openStream();
    raw.write(id, makeHandshakeUnit(request.SerializeAsString()));
    CreateStreamResponse response;
    response.set_request_id(100 + type);
    EXPECT_EQ(raw.received(id, 6), makeHandshakeUnit(response.SerializeAsString()));
  }
  raw.closeConnection();
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.disconnected == 1; }));
  EXPECT_EQ(app->snapshot().connected, 0);
  EXPECT_EQ(metrics->storage.clearCount(), 0);
  EXPECT_FALSE(host->isClientConnected());
}

TEST_F(HostLoopback, StreamsThatTheClientStopsAndEndsLeaveNothingBuffered) {
  startHost();
  RawClient raw(tls.clientBuilder(tls.trustDir)->build(), hostPort);
  // More than the client may hold open at once, each announcing a largest
  // frame and sending a little of it.
  for (int i = 0; i < 32; ++i) {
    const uint64_t id = raw.openStream();
    raw.write(id, upstreamRequestUnit() + frameHeader(QuicTransportBase::kMaxFramePayload) + std::string(1000, 'p'));
    raw.finish(id);
    ASSERT_EQ(raw.received(id, 6).size(), 6u);
    raw.closeStream(id);
    EXPECT_LT(velto::test::QuicTransportHostPeer::bufferedBytes(*host), size_t{1} << 20);
  }
  // All of them ended while the connection goes on.
  ASSERT_TRUE(eventually([&] {
    const bool allEnded = hostEngine().getEngineCtx()->withConnection(
        [](const QuicConnCtx* conn) { return conn && conn->streams.empty(); });
    return allEnded && velto::test::QuicTransportHostPeer::bufferedBytes(*host) == 0;
  }));
  EXPECT_EQ(app->snapshot().disconnected, 0);
}

TEST_F(HostLoopback, AClientThatPassesTheBufferLimitLosesItsConnectionAndTheHostGoesOn) {
  connect();
  // Outlives the log capture, so that its end logs into none.
  RecordingDelegate againEvents;
  std::unique_ptr<QuicEngine> again;
  LogCapture log;
  // Stands in for the engine's thread, as no stream bytes flow meanwhile.
  // A buffer doubles as bytes arrive: 17 MiB of a largest frame hold its
  // whole size, so seven such partial frames pass the limit on the last.
  std::string chunk(1u << 20, 'p');
  for (uint32_t stream = 1000; stream < 1000 + 7 * 4 && !log.contains(kLogError, "above its limit"); stream += 4) {
    std::string header = frameHeader(QuicTransportBase::kMaxFramePayload);
    host->onMessage(stream, header.data(), header.size());
    for (int i = 0; i < 17 && !log.contains(kLogError, "above its limit"); ++i) {
      host->onMessage(stream, chunk.data(), chunk.size());
    }
  }
  EXPECT_EQ(log.count("above its limit of"), 1u);
  ASSERT_TRUE(peerEvents.waitFor([](auto& e) { return !e.closeFrames.empty() && !e.disconnects.empty(); }));
  const auto closed = peerEvents.snapshot().closeFrames[0];
  EXPECT_TRUE(closed.isAppError);
  EXPECT_EQ(closed.code, QuicTransportBase::kBufferLimitErrorCode);
  EXPECT_EQ(closed.reason, QuicTransportBase::kBufferLimitReason);
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.disconnected == 1; }));
  EXPECT_EQ(velto::test::QuicTransportHostPeer::bufferedBytes(*host), 0u);

  again = connectPeer(againEvents);
  sendFromPeer(*again, upstreamFrame(5));
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.messageIds == std::vector<uint32_t>{5}; }));
}

TEST_F(HostLoopback, GettersAndSendsWithoutAnEngine) {
  LogCapture log;
  EXPECT_FLOAT_EQ(host->congestionRatio(), 1.0f);
  EXPECT_EQ(host->congestionWindow(), 0u);
  EXPECT_EQ(host->getMaxUnreliableMsgSize(), 0u);
  EXPECT_FALSE(host->isClientConnected());
  EXPECT_TRUE(host->hasUnreliableSupport());

  EXPECT_FALSE(host->send(nullptr));
  EXPECT_FALSE(host->sendUnreliably(nullptr));
  EXPECT_EQ(log.count("Empty message (nullptr) forwarded!"), 2u);
  EXPECT_TRUE(log.contains(kLogDebug, "Empty message (nullptr) forwarded!"));

  EXPECT_FALSE(host->send(audioMessage(1)));
  EXPECT_TRUE(log.contains(kLogWarn, "Failed to send DownstreamMessage, Audio=1, Video=0"));
  log.clear();
  EXPECT_FALSE(host->sendUnreliably(videoMessage(2)));
  EXPECT_TRUE(log.lines().empty());
  // Only the unreliable video message reached the metrics, with its start.
  const auto events = metrics->snapshot();
  ASSERT_EQ(events.videoSentStart.size(), 1u);
  EXPECT_EQ(events.videoSentStart[0].renderedFrameId, 2u);
  EXPECT_TRUE(events.videoSentEnd.empty());
}

TEST_F(HostLoopback, StopReleasesASenderWaitingForQueueRoomWhileAnotherThreadPolls) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RecordingDelegate events;
    startHost();
    auto client = connectPeer(events);
    // The peer stops reading: the host's flow-control credit runs out and
    // its video queue fills.
    events.messageGate.arm();

    std::promise<int> sentBeforeRefusal;
    std::thread sender([&] {
      int accepted = 0;
      while (accepted < 64 && host->send(videoMessage(accepted, 1024 * 1024))) ++accepted;
      sentBeforeRefusal.set_value(accepted);
    });
    std::atomic<bool> polling{true};
    std::atomic<int> polls{0};
    std::thread poller([&] {
      // As the host metrics link does, besides the application's getters.
      while (polling) {
        if (host->isClientConnected() && host->getMaxUnreliableMsgSize() > 0) {
          host->sendUnreliably(withHostRecord(std::make_unique<DownstreamMessage>()));
        }
        host->congestionRatio();
        host->congestionWindow();
        ++polls;
      }
    });

    ASSERT_TRUE(events.messageGate.waitHeld());
    LoopbackEngine* engine = engines->latest;
    auto queue = queueOf(engine->real(), STREAM_TYPE_VIDEO);
    ASSERT_NE(queue, nullptr);
    ASSERT_TRUE(eventually([&] { return queue->getWaitingSenders() == 1; }));
    EXPECT_FLOAT_EQ(host->congestionRatio(), 2.0f);
    // The refused sender then lingers in the engine's call: stop must not
    // release the engine under it.
    engine->afterRefusal.arm();

    EXPECT_TRUE(host->stop());
    EXPECT_EQ(app->snapshot().disconnected, round + 1);
    ASSERT_TRUE(engine->afterRefusal.waitHeld());
    engine->afterRefusal.open();
    auto result = sentBeforeRefusal.get_future();
    ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_LT(result.get(), 64);
    sender.join();
    // The poller goes on against a stopped transport.
    const int seen = polls;
    ASSERT_TRUE(eventually([&] { return polls > seen + 100; }));
    polling = false;
    poller.join();

    EXPECT_FALSE(host->isClientConnected());
    EXPECT_FLOAT_EQ(host->congestionRatio(), 1.0f);
    EXPECT_EQ(host->congestionWindow(), 0u);
    EXPECT_EQ(host->getMaxUnreliableMsgSize(), 0u);
    EXPECT_FALSE(host->send(videoMessage(99)));
    events.messageGate.open();
  }
}

struct PendingBoundCase {
  const char* name;
  uint64_t datagrams;  // sent while none goes out
};

void PrintTo(const PendingBoundCase& c, std::ostream* out) { *out << c.name; }

class HostPendingBound : public HostLoopback, public ::testing::WithParamInterface<PendingBoundCase> {};

TEST_P(HostPendingBound, PendingMessagesStayBoundedAndEndWithTheConnection) {
  connect();
  // The host's engine thread stays in the application's callback, engine
  // lock held, so the datagram queue only takes and drops.
  app->messageGate.arm();
  sendFromPeer(*peer, upstreamFrame(1));
  ASSERT_TRUE(app->messageGate.waitHeld());

  const uint64_t count = GetParam().datagrams;
  for (uint64_t frame = 1; frame <= count; ++frame) ASSERT_TRUE(host->sendUnreliably(videoMessage(frame)));
  EXPECT_LE(velto::test::QuicTransportHostPeer::pendingMessageCount(*host), QuicTransportHost::kMaxPendingMessages);
  app->messageGate.open();

  // The newest eight were queued and went out, the last of them last; their
  // entries survived.
  ASSERT_TRUE(metrics->waitFor([count](auto& e) {
    return !e.videoSentEnd.empty() && e.videoSentEnd.back().renderedFrameId == count;
  }));
  std::vector<uint64_t> expected;
  for (uint64_t frame = count - 7; frame <= count; ++frame) expected.push_back(frame);
  EXPECT_EQ(frameIdsOf(metrics->snapshot().videoSentEnd), expected);

  // Entries of messages the connection never sent go with it.
  peer->disconnect();
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.disconnected == 1; }));
  EXPECT_EQ(velto::test::QuicTransportHostPeer::pendingMessageCount(*host), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, HostPendingBound,
    ::testing::Values(PendingBoundCase{"ThreeTimesTheBound", 3 * QuicTransportHost::kMaxPendingMessages},
                      // The table overflows while the newest eight are in
                      // it: the entries it drops must be the oldest.
                      PendingBoundCase{"OverflowAmongTheNewest", QuicTransportHost::kMaxPendingMessages + 4}),
    [](const ::testing::TestParamInfo<PendingBoundCase>& info) { return info.param.name; });

struct CallbackThreadCase {
  const char* name;
  bool asDatagram;  // the upstream message comes as a datagram: the socket thread reports it
};

void PrintTo(const CallbackThreadCase& c, std::ostream* out) { *out << c.name; }

class HostInsideACallback : public HostLoopback, public ::testing::WithParamInterface<CallbackThreadCase> {
 protected:
  // Connects, then runs `action` inside the application's onMessageReceived
  // of upstream message 1, on the engine thread that reports it.
  void runInsideOnMessageReceived(std::function<void()> action) {
    connect();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    app->afterMessage.set([done, action = std::move(action)] {
      action();
      done->set_value();
    });
    if (GetParam().asDatagram) {
      datagramFromPeer(*peer, upstreamFrame(1));
    } else {
      sendFromPeer(*peer, upstreamFrame(1));
    }
    finishWithinHangGuard("an action inside onMessageReceived", [&] { returned.get(); });
  }
};

// The host's queues wait for room, which only the engine thread in the
// callback would make.
TEST_P(HostInsideACallback, ASendThatFindsTheQueueFullIsRefusedAtOnceAndTheConnectionGoesOn) {
  LogCapture log;
  std::vector<bool> accepted;
  size_t capacity = 0;
  runInsideOnMessageReceived([&] {
    capacity = queueOf(hostEngine(), STREAM_TYPE_DOWNSTREAM)->getCapacity();
    for (uint64_t frame = 1; frame <= capacity + 2; ++frame) accepted.push_back(host->send(audioMessage(frame)));
  });
  std::vector<bool> expected(capacity, true);
  expected.resize(capacity + 2, false);
  EXPECT_EQ(accepted, expected);
  EXPECT_EQ(log.count("Failed to send the message. Stream is most likely terminating."), 2u);
  EXPECT_EQ(log.count("Failed to send DownstreamMessage, Audio=1, Video=0"), 2u);

  // The queued replies go out, and both directions carry on.
  ASSERT_TRUE(host->send(audioMessage(capacity + 3)));
  const uint32_t downstream = streamIdOf(*peer, STREAM_TYPE_DOWNSTREAM);
  std::vector<uint64_t> frames;
  ASSERT_TRUE(peerEvents.waitFor([&](auto& e) {
    frames.clear();
    for (const DownstreamMessage& m : framesIn(e.received[downstream])) frames.push_back(m.audio().frame_number());
    return frames.size() == capacity + 1;
  }));
  std::vector<uint64_t> sent;
  for (uint64_t frame = 1; frame <= capacity; ++frame) sent.push_back(frame);
  sent.push_back(capacity + 3);
  EXPECT_EQ(frames, sent);
  sendFromPeer(*peer, upstreamFrame(2));
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.messageIds.size() == 2; }));
  EXPECT_TRUE(host->isClientConnected());
}

INSTANTIATE_TEST_SUITE_P(Threads, HostInsideACallback,
                         ::testing::Values(CallbackThreadCase{"ProcessingThread", false},
                                           CallbackThreadCase{"SocketThread", true}),
                         [](const ::testing::TestParamInfo<CallbackThreadCase>& info) { return info.param.name; });

// The application stops or destroys the host from inside a callback, on the
// engine thread that reports it.
struct EndingCallbackCase {
  const char* name;
  enum class Callback { kStreamMessage, kDatagram, kPeerLeaves } callback;
};

void PrintTo(const EndingCallbackCase& c, std::ostream* out) { *out << c.name; }

class HostEndedInsideACallback : public HostLoopback, public ::testing::WithParamInterface<EndingCallbackCase> {
 protected:
  using Callback = EndingCallbackCase::Callback;

  bool peerLeaves() const { return GetParam().callback == Callback::kPeerLeaves; }

  // Connects, then runs `action` inside the callback of the case.
  void runInsideTheCallback(std::function<void()> action) {
    connect();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    OneShotHook& hook = peerLeaves() ? app->afterDisconnect : app->afterMessage;
    hook.set([done, action = std::move(action)] {
      action();
      done->set_value();
    });
    switch (GetParam().callback) {
      case Callback::kStreamMessage:
        sendFromPeer(*peer, upstreamFrame(1));
        break;
      case Callback::kDatagram:
        datagramFromPeer(*peer, upstreamFrame(1));
        break;
      case Callback::kPeerLeaves:
        peer->disconnect();
        break;
    }
    finishWithinHangGuard("an action inside the callback", [&] { returned.get(); });
  }

  static bool portReleased(uint16_t port) {
    return eventually([port] { return velto::test::boundUdpPorts().count(port) == 0; });
  }
};

TEST_P(HostEndedInsideACallback, StopIsRefusedWithAnErrorLineAndTheHostGoesOn) {
  LogCapture log;
  bool stopped = true;
  runInsideTheCallback([&] { stopped = host->stop(); });
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(log.contains(kLogError, "stop("));
  EXPECT_TRUE(log.contains(kLogError, "Called from inside a delegate callback, which stopping would wait for: the "
                                      "host is not stopped. Call stop from another thread."));

  if (peerLeaves()) {
    ASSERT_TRUE(peer->connect());
    ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.connected == 2; }));
  }
  sendFromPeer(*peer, upstreamFrame(2));
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) {
    return !e.messageIds.empty() && e.messageIds.back() == 2;
  }));
  EXPECT_TRUE(host->stop());
  EXPECT_TRUE(portReleased(hostPort));
}

TEST_P(HostEndedInsideACallback, DestroyingTheHostClosesTheConnectionAndTheEngineEndsAfterTheCallback) {
  LogCapture log;
  const int disconnectsBefore = peerLeaves() ? 1 : 0;
  runInsideTheCallback([&] { host.reset(); });
  EXPECT_TRUE(log.contains(kLogError, "~QuicTransportHost("));
  EXPECT_TRUE(log.contains(kLogError, "Destroyed from inside a delegate callback; the connection closes and the "
                                      "engine ends once the callback returns."));
  // The peer hears the close; the engine's threads end and its socket goes.
  ASSERT_TRUE(peerEvents.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  EXPECT_TRUE(portReleased(hostPort));
  // Nothing reached the application once its host was gone.
  EXPECT_EQ(app->snapshot().disconnected, disconnectsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, HostEndedInsideACallback,
    ::testing::Values(EndingCallbackCase{"OnMessageReceivedOnTheProcessingThread",
                                         EndingCallbackCase::Callback::kStreamMessage},
                      EndingCallbackCase{"OnMessageReceivedOnTheSocketThread", EndingCallbackCase::Callback::kDatagram},
                      EndingCallbackCase{"OnDisconnectedWhenThePeerLeaves", EndingCallbackCase::Callback::kPeerLeaves}),
    [](const ::testing::TestParamInfo<EndingCallbackCase>& info) { return info.param.name; });

// onConnected comes from the connection's task, which the end of the
// connection waits for.
TEST_F(HostLoopback, InsideOnConnectedStopIsRefusedWithAnErrorLine) {
  LogCapture log;
  auto stopped = std::make_shared<std::promise<bool>>();
  std::future<bool> result = stopped->get_future();
  app->afterConnect.set([this, stopped] { stopped->set_value(host->stop()); });
  connect();
  finishWithinHangGuard("stop inside onConnected", [&] { EXPECT_FALSE(result.get()); });
  EXPECT_TRUE(log.contains(kLogError, "Called from inside a delegate callback, which stopping would wait for"));
  sendFromPeer(*peer, upstreamFrame(1));
  ASSERT_TRUE(app->waitFor([](const AppEvents& e) { return e.messageIds.size() == 1; }));
  EXPECT_TRUE(host->stop());
  EXPECT_EQ(app->snapshot().disconnected, 1);
}

// Neither joined nor left running safely: the process ends, and says why.
// The child is forked before any thread of the test starts.
TEST_F(HostLoopback, DestroyedInsideOnConnectedTheHostEndsTheProcessWithAnErrorLine) {
  EXPECT_DEATH(
      {
        app->afterConnect.set([this] { host.reset(); });
        connect();
        app->waitFor([](const AppEvents&) { return false; });
      },
      "Destroyed from inside a delegate callback.*\\n.*destroyed from inside onConnected.*Aborting");
}

// The application hears onDisconnected during stop(), which goes on using
// the transport once it has returned.
TEST_F(HostLoopback, DestroyedInsideOnDisconnectedDuringItsStopTheHostEndsTheProcessWithAnErrorLine) {
  EXPECT_DEATH(
      {
        app->afterDisconnect.set([this] { host.reset(); });
        connect();
        host->stop();
      },
      "Destroyed while its stop\\(\\) runs, which goes on using it. Aborting");
}

class HostReportsFirst : public HostLoopback {
 protected:
  void SetUp() override { makeHost(true); }
};

TEST_F(HostReportsFirst, AMessageWrittenBeforeItsEntryWasRecordedStillEnds) {
  connect();
  // Each send returns only after the engine reported it sent.
  ASSERT_TRUE(host->send(videoMessage(30)));
  EXPECT_EQ(frameIdsOf(metrics->snapshot().videoSentEnd), std::vector<uint64_t>{30});
  ASSERT_TRUE(host->send(audioMessage(1)));
  ASSERT_TRUE(host->sendUnreliably(videoMessage(31)));
  ASSERT_TRUE(host->send(withHostRecord(videoMessage(32))));
  EXPECT_EQ(frameIdsOf(metrics->snapshot().videoSentEnd), (std::vector<uint64_t>{30, 31}));
  EXPECT_EQ(metrics->endsBeforeStart(), 0);
  EXPECT_EQ(velto::test::QuicTransportHostPeer::pendingMessageCount(*host), 0u);
}

// A peer's close reason reaches the log as one line that it cannot end or
// forge.
TEST_F(HostLoopback, ThePeersCloseReasonIsLoggedOnOneLine) {
  LogCapture log;
  connect();
  peer->closeConnection(7, "bye\n[E] forged line\x1b[2J");
  ASSERT_TRUE(log.waitFor("onCloseFrameReceived, code: 7"));
  EXPECT_TRUE(log.contains(kLogDebug, "reason: bye\\x0a[E] forged line\\x1b[2J"));
  EXPECT_FALSE(log.contains("\n"));
}

}  // namespace
}  // namespace velto::remote
