// Fixtures of the client transport tests: a QuicTransportClient against a
// real server-mode engine on loopback, a delegate that records what the
// transport tells its application, metrics that can hold the engine thread
// that reports to them, and the frames both sides exchange.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quic/quic_engine.h"
#include "quic/quic_engine_factory.h"
#include "quic_engine_fixtures.h"
#include "log_capture.h"
#include "one_shot_hook.h"
#include "quic_transport_client.h"
#include "recording_metrics.h"

namespace velto::remote {

// Reads the transport's state that no operation shows.
class QuicTransportClientPeer {
 public:
  static size_t pendingMessageCount(QuicTransportClient& client) {
    std::lock_guard<std::mutex> lock(client.pendingMessagesMutex);
    return client.pendingMessages.size();
  }
  // The announced payload length of the frame that the stream is in the
  // middle of, 0 between frames. Only while the engine thread is held.
  static uint32_t expectedFrameSize(QuicTransportClient& client, uint32_t streamId) {
    return client.getAccumulator(streamId)->expectedSize;
  }
  // What the reassembly of downstream frames holds now.
  static size_t bufferedBytes(QuicTransportClient& client) {
    return static_cast<QuicTransportBase&>(client).bufferedBytes();
  }
  // Received messages not yet handed to the delegate.
  static size_t queuedMessageCount(QuicTransportClient& client) { return client.delivery->queued(); }
  // Whether disconnect has asked the message-processing thread to end.
  static bool processingStopped(QuicTransportClient& client) { return client.delivery->stopping(); }
};

}  // namespace velto::remote

namespace velto::test {

using remote::DownstreamMessage;
using remote::QuicTransportClient;
using remote::TransportClient;
using remote::UpstreamMessage;
using SteadyClock = std::chrono::steady_clock;

struct ClientEvents {
  int connected = 0;
  std::vector<DownstreamMessage> messages;
  std::vector<SteadyClock::time_point> messageTimes;
  std::vector<bool> disconnects;
  std::vector<SteadyClock::time_point> disconnectTimes;
  std::vector<CloseFrame> closeFrames;
  std::vector<SteadyClock::time_point> closeFrameTimes;
};

// The application's side of the transport.
class RecordingClientDelegate : public TransportClient::Delegate, public EventLog<ClientEvents> {
 public:
  void onConnected() override { record([](ClientEvents& e) { ++e.connected; }); }
  void onMessageReceived(std::unique_ptr<DownstreamMessage> message) override {
    processingTid = static_cast<pid_t>(::syscall(SYS_gettid));
    const auto now = SteadyClock::now();
    record([&](ClientEvents& e) {
      e.messages.push_back(*message);
      e.messageTimes.push_back(now);
    });
    messageGate.pass();
    afterMessage.run();
  }
  void onDisconnected(bool certificateVerificationFailed) override {
    const auto now = SteadyClock::now();
    record([&](ClientEvents& e) {
      e.disconnects.push_back(certificateVerificationFailed);
      e.disconnectTimes.push_back(now);
    });
  }
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override {
    const auto now = SteadyClock::now();
    record([&](ClientEvents& e) {
      e.closeFrames.push_back({isAppError, code, std::move(reason)});
      e.closeFrameTimes.push_back(now);
    });
  }

  // The kernel's id of the thread that delivered the last message.
  std::atomic<pid_t> processingTid{0};
  Gate messageGate;  // holds the message-processing thread in onMessageReceived
  // Runs inside the next onMessageReceived, once the message is recorded.
  OneShotHook afterMessage;
};

// A storage whose clearing can be held, so that onConnected stops before
// the transport counts as connected.
class GatedStorage : public RecordingStorage {
 public:
  bool clearStorage() override {
    gate.pass();
    return RecordingStorage::clearStorage();
  }
  Gate gate;
};

class TestClientMetrics : public RecordingClientMetrics {
 public:
  // Runs on the engine thread with the engine lock held: holding it there
  // stops the engine from writing, reading and reporting.
  void VideoReceiveEnd(remote::RenderedFrameId frameId, size_t videoSize, remote::UpstreamMessageId messageId,
                       SteadyClock::time_point receiveStart) override {
    RecordingClientMetrics::VideoReceiveEnd(frameId, videoSize, messageId, receiveStart);
    receiveGate.pass();
    Gate* frameGate = nullptr;
    {
      std::lock_guard<std::mutex> lock(gatesMutex);
      const auto it = frameGates.find(frameId.value());
      if (it != frameGates.end()) frameGate = &it->second;
    }
    if (frameGate) frameGate->pass();
  }
  remote::MetricsStorageIfc* getStorageInterface() override { return hasStorage ? &gatedStorage : nullptr; }

  // A gate that only the report of this frame passes.
  Gate& gateFor(uint64_t frameId) {
    std::lock_guard<std::mutex> lock(gatesMutex);
    return frameGates[frameId];
  }
  void openAllGates() {
    receiveGate.open();
    gatedStorage.gate.open();
    std::lock_guard<std::mutex> lock(gatesMutex);
    for (auto& entry : frameGates) entry.second.open();
  }

  GatedStorage gatedStorage;
  Gate receiveGate;  // passed by every report

 private:
  std::mutex gatesMutex;
  std::map<uint64_t, Gate> frameGates;  // nodes stay put as others are added
};

// A listening server engine from QuicEngineFactory and the delegate it
// reports to.
class ServerPeer {
 public:
  ServerPeer(std::shared_ptr<remote::SslContextBuilder> builder, uint16_t port) {
    engine = remote::QuicEngineFactory(std::move(builder))
                 .createServerEngine("127.0.0.1:" + std::to_string(port), &events);
    EXPECT_TRUE(engine);
    if (!engine) return;
    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(engine->connect());
  }

  uint16_t port() { return portOf(quic().getEngineCtx()->socket->getLocalAddress()); }
  QuicEngine& quic() { return dynamic_cast<QuicEngine&>(*engine); }

  uint32_t send(const std::string& bytes, StreamType type) {
    uint32_t id = 0;
    EXPECT_TRUE(engine->send(std::string(bytes), type, id));
    return id;
  }
  uint32_t sendDatagram(const std::string& bytes) {
    uint32_t id = 0;
    EXPECT_TRUE(engine->sendDatagram(std::string(bytes), id));
    return id;
  }

  // The upstream messages of the client's stream of type 1 (stream 0),
  // over all connections, and those of its datagrams, in arrival order.
  std::vector<UpstreamMessage> streamMessages();
  std::vector<UpstreamMessage> datagramMessages();

  RecordingDelegate events;  // outlives the engine
  std::unique_ptr<QuicEngineIfc> engine;
};

// The upstream messages framed in `bytes`, up to the last whole frame.
std::vector<UpstreamMessage> upstreamFrames(const std::string& bytes);
UpstreamMessage upstream(uint32_t messageId, int metricsRecords = 0);
DownstreamMessage video(uint64_t renderedFrameId, size_t bitstreamSize, uint64_t upstreamMessageId = 0);
DownstreamMessage audio(uint64_t frameNumber);
std::string frameOf(const google::protobuf::Message& message);
// An upstream message whose frame, header included, is `frameSize` bytes.
UpstreamMessage upstreamOfFrameSize(uint32_t messageId, size_t frameSize);

class ClientTransportTest : public ::testing::Test {
 protected:
  void startServer(uint16_t port = 0) { startServerWith(tls.serverBuilder(), port); }
  void startServerWith(std::shared_ptr<remote::SslContextBuilder> builder, uint16_t port = 0) {
    server = std::make_unique<ServerPeer>(std::move(builder), port);
    serverPort = server->port();
  }
  std::string serverAddress() const { return "127.0.0.1:" + std::to_string(serverPort); }
  void makeClient(const std::string& trust) {
    client = std::make_unique<QuicTransportClient>(metrics, tls.clientBuilder(trust));
  }
  // A started server and a client connected to it: both heard onConnected.
  void connectClient() {
    if (!server) startServer();
    if (!client) makeClient(tls.trustDir);
    const int before = app->snapshot().connected;
    const int serverBefore = server->events.snapshot().connected;
    ASSERT_TRUE(client->connect(serverAddress(), app));
    ASSERT_TRUE(app->waitFor([&](const ClientEvents& e) { return e.connected == before + 1; }));
    ASSERT_TRUE(server->events.waitFor([&](auto& e) { return e.connected == serverBefore + 1; }));
  }
  // Stops the server of a connected client, which hears of it; returns the
  // port that the server listened on.
  uint16_t loseTheServer() {
    const uint16_t port = serverPort;
    const size_t before = app->snapshot().disconnects.size();
    server.reset();
    EXPECT_TRUE(app->waitFor([&](const ClientEvents& e) { return e.disconnects.size() == before + 1; }));
    return port;
  }
  // Holds the client engine's processing thread inside the metrics report
  // of a video message on its stream, with the engine lock held.
  void holdClientEngine() {
    metrics->receiveGate.arm();
    server->send(frameOf(video(900, 16)), remote::STREAM_TYPE_VIDEO);
    ASSERT_TRUE(metrics->receiveGate.waitHeld());
  }

  void TearDown() override {
    // Gates open first, so that no thread stays held at shutdown.
    app->messageGate.open();
    metrics->openAllGates();
    if (server) {
      server->events.messageGate.open();
      server->events.sentGate.open();
    }
  }

  // Outlives every engine thread of the test, which may log until the
  // client and the server are gone.
  LogCapture log;
  Tls tls;
  std::shared_ptr<TestClientMetrics> metrics = std::make_shared<TestClientMetrics>();
  std::shared_ptr<RecordingClientDelegate> app = std::make_shared<RecordingClientDelegate>();
  std::unique_ptr<ServerPeer> server;
  uint16_t serverPort = 0;
  // Destroyed before the server, so that its disconnection reaches a live
  // peer.
  std::unique_ptr<QuicTransportClient> client;
};

}  // namespace velto::test
