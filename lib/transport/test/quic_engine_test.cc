// Two real engines on loopback: a server engine and a client engine with TLS
// contexts from SslContextBuilder and certificates made by the test.
#include "quic/quic_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log.h"
#include "child_process.h"
#include "log_capture.h"
#include "quic/layer/quic_endpoint.h"
#include "quic/layer/quic_endpoint_impl.h"
#include "quic/quic_engine_factory.h"
#include "quic_engine_fixtures.h"
#include "quic/stream_handshake.h"
#include "quic/ssl_context_builder.h"

namespace velto::remote {
namespace {

using namespace std::chrono_literals;
using Mode = QuicEngineIfc::Mode;
using velto::test::CloseFrame;
using velto::test::contains;
using velto::test::eventually;
using velto::test::frameHeader;
using velto::test::kHangGuard;
using velto::test::LossyRelay;
using velto::test::portOf;
using velto::test::queueOf;
using velto::test::RawClient;
using velto::test::RecordingDelegate;
using velto::test::Tls;
using velto::test::upstreamRequestUnit;

// Fixture for one server engine and its clients, with a recording delegate per engine so that a
// test can wait for callbacks and then inspect them. startServer has to run before makeClient,
// because the client's address is built from serverPort. Each wait is for a state that a callback
// sets, as the engines report from their own threads.
class EngineLoopback : public ::testing::Test {
 protected:
  // Starts a listening server engine and returns its port.
  uint16_t startServer(bool blocking = true, const std::string& address = "127.0.0.1:0") {
    // The blocking flag decides what a full stream queue does to a sender on the server: true
    // holds the calling thread in send, false makes send fail.
    server = std::make_unique<QuicEngine>(Mode::Server, address, &serverEvents, tls.serverBuilder()->build(),
                                          QuicEngine::kDefaultDatagramLimitBytes, blocking);
    EXPECT_TRUE(server->start());
    EXPECT_TRUE(server->connect());
    // The default address ends in port 0, which lets the kernel pick a free port. The real number
    // exists only once connect has bound the socket, so it is read back from the socket here and
    // not taken from the address.
    serverPort = portOf(server->getEngineCtx()->socket->getLocalAddress());
    return serverPort;
  }

  // A started client for the server, or for `port` (a relay) when not 0.
  std::unique_ptr<QuicEngine> makeClient(RecordingDelegate& events, const std::string& trust,
                                         const std::string& host = "127.0.0.1", uint16_t port = 0) {
    // A bare IPv6 host gives an address such as "::1:50000", which one of the address tests needs.
    // The client is built without a limit or blocking argument and so takes the constructor's
    // defaults; the test of the full client queue depends on its send not blocking.
    auto client = std::make_unique<QuicEngine>(Mode::Client, host + ":" + std::to_string(port ? port : serverPort),
                                               &events, tls.clientBuilder(trust)->build());
    EXPECT_TRUE(client->start());
    return client;
  }

  // A connected server and client: both have heard onConnected.
  void connectPair(bool blocking = true) {
    startServer(blocking);
    connectClient();
  }

  // The client, connected to the server or through the relay at `port`.
  void connectClient(uint16_t port = 0) {
    client = makeClient(clientEvents, tls.trustDir, "127.0.0.1", port);
    ASSERT_TRUE(client->connect());
    // The exact count of 1 suits the first connection of both delegates only. Tests that connect
    // again wait for 2 or keep their own running total. Both sides are waited for because neither
    // is sure to hear first.
    ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.connected == 1; }));
    ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.connected == 1; }));
  }

  static uint32_t sendOk(QuicEngine& engine, const std::string& data, StreamType type) {
    uint32_t id = 0;
    // send gets a temporary copy, so the caller's string stays whole and can be compared with what
    // arrives later. When send fails the test is marked as failed but goes on, and 0 comes back as
    // the id unless send wrote one.
    EXPECT_TRUE(engine.send(std::string(data), type, id));
    return id;
  }

  // Runs before the members are destroyed, also when an ASSERT left the test early and skipped the
  // test's own open calls. An engine destroyed while its thread waits at a gate could not finish
  // that thread.
  void TearDown() override {
    // Open gates first, so that no engine thread stays held at shutdown.
    for (RecordingDelegate* d : {&serverEvents, &clientEvents, &secondEvents}) {
      d->messageGate.open();
      d->sentGate.open();
    }
  }

  // Declared first and so destroyed last, after the engines whose TLS contexts were built from it.
  Tls tls;
  // Delegates outlive the engines that report to them.
  RecordingDelegate serverEvents;
  RecordingDelegate clientEvents;
  RecordingDelegate secondEvents;
  // Stays 0 until startServer has run. makeClient also reads a port argument of 0 as a request to
  // use this value.
  uint16_t serverPort = 0;
  std::unique_ptr<QuicEngine> server;
  std::unique_ptr<QuicEngine> client;
};

// The three numbers of one handshake log line. The type is kept as the plain integer that was
// logged, so tests cast the enum before they compare.
struct HandshakeLine {
  uint32_t requestId;
  int type;
  uint64_t streamId;
};

// Picks the lines that contain the given phrase and returns their numbers in log order. A line
// that goes on with "5, stream_type=1, stream_id=0" behind "request_id=" becomes {5, 1, 0}.
std::vector<HandshakeLine> handshakeLines(const velto::test::LogCapture& log, const std::string& what) {
  const std::string needle = "[QuicCbHandler] " + what + " with request_id=";
  std::vector<HandshakeLine> found;
  for (const auto& line : log.lines()) {
    const size_t at = line.text.find(needle);
    if (at == std::string::npos) continue;
    unsigned requestId = 0;
    int type = 0;
    unsigned long long streamId = 0;
    // sscanf returns how many fields it converted. Fewer than three means that the text has
    // another form, and such a line is skipped so that no half-filled entry gets into the result.
    if (std::sscanf(line.text.c_str() + at + needle.size(), "%u, stream_type=%d, stream_id=%llu", &requestId, &type,
                    &streamId) != 3) {
      continue;
    }
    found.push_back({requestId, type, streamId});
  }
  return found;
}

TEST_F(EngineLoopback, OpensThreeStreamsInOrderAndReportsConnectedOnce) {
  // The capture starts before the connection, since the handshake lines are logged while
  // connectPair waits.
  velto::test::LogCapture log;
  connectPair();

  const auto requests = handshakeLines(log, "Sending CreateStreamRequest");
  const auto received = handshakeLines(log, "Received CreateStreamRequest");
  // These sizes are asserted, not just expected, because the loop below indexes both vectors up to
  // 2.
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(received.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i].type, static_cast<int>(kExpectedStreams[i]));
    // Only the distance between the ids is fixed. The count runs through the whole process, so
    // tests that ran earlier may have moved its starting point.
    EXPECT_EQ(requests[i].requestId, requests[0].requestId + i);
    // QUIC keeps the initiator and the direction in the two low bits of a stream id, so a client's
    // two-way streams are 0, 4 and 8, while a server's are 1, 5 and 9. The tests use these ids as
    // keys into received: 0 for upstream, 4 for downstream and 8 for video.
    EXPECT_EQ(requests[i].streamId, 4 * i);  // the client's bidirectional streams
    EXPECT_EQ(received[i].requestId, requests[i].requestId);
    EXPECT_EQ(received[i].type, requests[i].type);
    EXPECT_EQ(received[i].streamId, requests[i].streamId);
  }

  // A round trip after the notices: none came twice.
  const uint32_t up = sendOk(*client, "ping", STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(clientEvents.waitFor([&](auto& e) { return contains(e.sent, up); }));
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.received[0] == "ping"; }));
  sendOk(*server, "pong", STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.received[4] == "pong"; }));
  EXPECT_EQ(clientEvents.snapshot().connected, 1);
  EXPECT_EQ(serverEvents.snapshot().connected, 1);

  // A second connection's requests continue the process-wide count.
  client->disconnect();
  // The server takes one connection at a time and refuses another while the first is in use.
  // Connecting again before it has noticed the end could therefore be turned away.
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.connected == 2; }));
  const auto again = handshakeLines(log, "Sending CreateStreamRequest");
  // The capture still holds the first three requests, so the second connection brings the count to
  // 6 and its first request is at index 3.
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[3].requestId, requests[2].requestId + 1);
}

// Notes, for every "Sending CreateStream..." line, whether the stream it
// names had want-write on already when the line was logged. The sink runs
// on the engine thread that logs, with that engine's lock held, so it may
// look at the engine's layer stream.
class HandshakeSendProbe {
 public:
  // One logged handshake unit with the write state that its stream had at that moment.
  struct Sent {
    bool request;
    uint64_t streamId;
    bool wantWriteOn;
  };

  // Requests come from `opener`'s thread, responses from `answerer`'s.
  HandshakeSendProbe(QuicEngine& opener, QuicEngine& answerer) : opener(opener), answerer(answerer) {
    log_set_sink(&HandshakeSendProbe::sink, this);
  }
  // The engines' threads must have ended first: one may still be inside
  // the sink when it is removed.
  ~HandshakeSendProbe() { log_set_sink(nullptr, nullptr); }

  // Returns a copy made under the mutex, so the caller can walk it without the lock.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }

 private:
  // Formats the line, keeps it only if it starts with one of the two "Sending" texts, reads the
  // stream id out of it and looks that stream up in the sending engine's layer connection. The
  // result is stored under the probe's own mutex.
  static void sink(const char*, int, const char*, int, const char* format, va_list args, void* data) {
    // vsnprintf cuts a longer line at 511 characters, so the stream id has to stand within that
    // length to be found.
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    static const std::string kRequest = "[QuicCbHandler] Sending CreateStreamRequest with ";
    static const std::string kResponse = "[QuicCbHandler] Sending CreateStreamResponse with ";
    const std::string line = text;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test
    // that does not search the rest.
    const bool request = line.rfind(kRequest, 0) == 0;
    if (!request && line.rfind(kResponse, 0) != 0) return;
    const size_t at = line.find("stream_id=");
    if (at == std::string::npos) return;
    // The 10 is the length of "stream_id=". stoull stops at the first character that is not a
    // digit, so text behind the number does no harm.
    const uint64_t id = std::stoull(line.substr(at + 10));

    auto* self = static_cast<HandshakeSendProbe*>(data);
    // The kind of line tells which engine is logging, and that is the engine whose lock this
    // thread holds. Looking into the other engine from here would be a data race.
    QuicEngine& engine = request ? self->opener : self->answerer;
    const QuicConnCtx* conn = engine.getEngineCtx()->conn.get();
    bool on = false;
    if (conn && conn->conn) {
      const auto& streams = quic::ConnectionImpl::of(conn->conn)->streams_;
      const auto it = streams.find(static_cast<int64_t>(id));
      // A missing connection or an unknown stream is recorded as off.
      on = it != streams.end() && it->second->wantWrite_;
    }
    // Requests and responses are logged on two engine threads, so the shared vector needs its own
    // lock besides the engines' locks.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->seen.push_back({request, id, on});
  }

  QuicEngine& opener;
  QuicEngine& answerer;
  std::mutex mutex;
  std::vector<Sent> seen;
};

TEST_F(EngineLoopback, LogsEachHandshakeUnitBeforeItIsSentOnItsWay) {
  startServer();
  client = makeClient(clientEvents, tls.trustDir);
  {
    // Both engines exist by now but have not connected, so the probe sees the first handshake
    // unit.
    HandshakeSendProbe probe(*client, *server);
    ASSERT_TRUE(client->connect());
    ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.connected == 1; }));
    ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.connected == 1; }));
    // Both engines are stopped inside the probe's scope. That ends their threads, so the list is
    // complete when it is read and no thread can be in the sink when the probe goes.
    client->stop();
    server->stop();

    const auto sent = probe.sent();
    // Three requests from the client and three responses from the server.
    ASSERT_EQ(sent.size(), 6u);
    for (const auto& unit : sent) {
      SCOPED_TRACE(std::string(unit.request ? "request" : "response") + " on stream " + std::to_string(unit.streamId));
      // While want-write is off the stream has not been scheduled for this unit. The sender's line
      // therefore comes before anything the peer can log about receiving it.
      EXPECT_FALSE(unit.wantWriteOn);
    }
    EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const auto& unit) { return unit.request; }), 3);
  }
}

TEST_F(EngineLoopback, CarriesMessagesAndDatagramsBothWays) {
  connectPair();

  const uint32_t up = sendOk(*client, "upstream bytes", STREAM_TYPE_UPSTREAM);
  const uint32_t down = sendOk(*server, "downstream bytes", STREAM_TYPE_DOWNSTREAM);
  // 3 MiB and 17 bytes make 3145745 bytes, too much for one packet or one read and not a whole
  // number of 1 KiB blocks.
  std::string frame(3 * 1024 * 1024 + 17, '\0');
  // The bytes run 0, 131, 11, 142 and so on, and repeat after 251 bytes. As 251 is prime, the
  // pattern does not line up with power-of-two blocks, so a block that is lost or swapped changes
  // the content and not just the length.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i * 131 % 251);
  const uint32_t video = sendOk(*server, frame, STREAM_TYPE_VIDEO);

  uint32_t dgUp = 0;
  uint32_t dgDown = 0;
  ASSERT_TRUE(client->sendDatagram("datagram up", dgUp));
  ASSERT_TRUE(server->sendDatagram("datagram down", dgDown));

  ASSERT_TRUE(serverEvents.waitFor([](auto& e) {
    return e.received[0] == "upstream bytes" && e.datagrams.size() == 1;
  }));
  // The frame arrives in pieces, so the wait compares just its length. The full comparison is done
  // once, after the last piece.
  ASSERT_TRUE(clientEvents.waitFor([&](auto& e) {
    return e.received[4] == "downstream bytes" && e.received[8].size() == frame.size() && e.datagrams.size() == 1;
  }));
  EXPECT_EQ(serverEvents.snapshot().datagrams[0], "datagram up");
  EXPECT_EQ(clientEvents.snapshot().datagrams[0], "datagram down");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 MiB.
  EXPECT_TRUE(clientEvents.snapshot().received[8] == frame);

  // Each side reports exactly the ids that its send calls returned.
  const auto clientSent = clientEvents.snapshot().sent;
  const auto serverSent = serverEvents.snapshot().sent;
  // Message ids and datagram ids go into the same sent list, which is why the client's list holds
  // two entries and the server's three.
  EXPECT_EQ(clientSent.size(), 2u);
  EXPECT_TRUE(contains(clientSent, up));
  EXPECT_TRUE(contains(clientSent, dgUp));
  EXPECT_EQ(serverSent.size(), 3u);
  EXPECT_TRUE(contains(serverSent, down));
  EXPECT_TRUE(contains(serverSent, video));
  EXPECT_TRUE(contains(serverSent, dgDown));
}

TEST_F(EngineLoopback, SendsFromInsideACallbackThatHoldsTheEngineLock) {
  connectPair();
  // Both calls return before the engine thread writes what they queued.
  std::atomic<int> accepted{0};
  // The hook runs on the server's engine thread. A send that waited for that thread to write
  // something would wait for itself and hang the test.
  serverEvents.setMessageHook([&](const std::string& bytes) {
    uint32_t id = 0;
    accepted += server->send("echo:" + bytes, STREAM_TYPE_DOWNSTREAM, id);
    accepted += server->sendDatagram("dg:" + bytes, id);
  });
  sendOk(*client, "hi", STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.received[4] == "echo:hi" && e.datagrams.size() == 1; }));
  EXPECT_EQ(clientEvents.snapshot().datagrams[0], "dg:hi");
  // The hook refers to the local counter, while the delegate lives on in the fixture. It has to be
  // taken out before the counter goes out of scope.
  serverEvents.setMessageHook(nullptr);
  // Each successful call adds 1, so 2 means that both the message and the datagram were accepted
  // for the single "hi".
  EXPECT_EQ(accepted, 2);
}

TEST_F(EngineLoopback, DatagramLimitIsTwelveHundredBytes) {
  connectPair();
  // Reached once path-MTU discovery has raised the packet size, on
  // loopback a round trip after the handshake.
  ASSERT_TRUE(eventually([&] {
    return client->getDatagramSizeLimit() == 1200 && server->getDatagramSizeLimit() == 1200;
  }));
  velto::test::LogCapture log;
  // Starts at a value that can be recognised, so a refused call that wrote to the id would show up
  // below.
  uint32_t id = 777;
  EXPECT_FALSE(client->sendDatagram(std::string(1201, 'x'), id));
  EXPECT_EQ(id, 777u);
  EXPECT_TRUE(log.contains(kLogWarn, "Datagram size too high (1201). Maxium datagram size: 1200"));

  // Exactly at the limit: 1200 bytes pass, while the 1201 above were refused. The id changes only
  // now.
  ASSERT_TRUE(client->sendDatagram(std::string(1200, 'y'), id));
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.datagrams.size() == 1; }));
  EXPECT_EQ(serverEvents.snapshot().datagrams[0], std::string(1200, 'y'));
  EXPECT_TRUE(clientEvents.waitFor([&](auto& e) { return contains(e.sent, id); }));
}

TEST_F(EngineLoopback, SendWithoutConnectionFailsWithoutId) {
  startServer();
  client = makeClient(clientEvents, tls.trustDir);
  velto::test::LogCapture log;
  uint32_t id = 42;
  // The engine is started but not connected. Both kinds of send must fail, leave the id at 42 and
  // log their own debug line.
  EXPECT_FALSE(client->send("x", STREAM_TYPE_UPSTREAM, id));
  EXPECT_TRUE(log.contains(kLogDebug, "Engine not yet initialized."));
  EXPECT_FALSE(client->sendDatagram("x", id));
  EXPECT_TRUE(log.contains(kLogDebug, "Engine or connection not yet initialized."));
  EXPECT_EQ(id, 42u);
  // Without a connection the ratio is 1, unlike the 0 of a connected engine with an empty queue. A
  // caller thus can't mistake a missing connection for a free one.
  EXPECT_FLOAT_EQ(client->congestionRatio(), 1.0f);
  EXPECT_EQ(client->congestionWindow(), 0u);
  EXPECT_EQ(client->packetsLost(), 0u);
}

TEST_F(EngineLoopback, BlockingHostQueueHoldsTheSenderUntilDisconnect) {
  connectPair(/*blocking=*/true);
  // The client stops reading: its engine thread stays in onMessage, so the
  // host's flow-control credit runs out and its video queue fills.
  clientEvents.messageGate.arm();

  // One MiB per message and at most 64 tries put an end to the loop even if the queue were never
  // to block. A count of 64 would mean that send did not refuse anything.
  const std::string chunk(1024 * 1024, 'v');
  std::promise<int> refusedAfter;
  // The sender needs its own thread, since it is meant to get stuck inside send. The promise hands
  // out the accepted count only after a refusal or after the last try.
  std::thread sender([&] {
    int accepted = 0;
    uint32_t id = 0;
    while (accepted < 64 && server->send(std::string(chunk), STREAM_TYPE_VIDEO, id)) ++accepted;
    refusedAfter.set_value(accepted);
  });
  ASSERT_TRUE(clientEvents.messageGate.waitHeld());
  auto queue = queueOf(*server, STREAM_TYPE_VIDEO);
  ASSERT_NE(queue, nullptr);
  // One waiting sender shows that the thread is inside the queue's wait, not merely between two
  // sends. Only then does the disconnect test the wake-up.
  ASSERT_TRUE(eventually([&] { return queue->getWaitingSenders() == 1; }));
  // The queue is at its capacity of 8 messages, and the message that the sender is holding is not
  // counted in it.
  EXPECT_EQ(queue->getSize(), 8u);

  // Ending the connection has to wake the waiting sender and make its send return false, although
  // the queue was not drained.
  server->disconnect();
  auto result = refusedAfter.get_future();
  // The wait has a time limit, so a sender that is not woken is reported as a failure before the
  // test reaches join.
  ASSERT_EQ(result.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_LT(result.get(), 64);
  sender.join();
  // The flag in a disconnect report tells whether certificate verification failed. An ordinary end
  // gives false.
  EXPECT_EQ(serverEvents.snapshot().disconnects, std::vector<bool>{false});
  clientEvents.messageGate.open();
}

TEST_F(EngineLoopback, NonBlockingClientQueueRefusesTheNinth) {
  connectPair();
  // The client's engine thread stays in onMessageSent of the first message,
  // so nothing leaves the queue meanwhile.
  clientEvents.sentGate.arm();
  // This message leaves the queue before the engine thread is held in its callback, so the queue
  // is empty again and has room for eight more.
  sendOk(*client, "first", STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(clientEvents.sentGate.waitHeld());

  std::vector<uint32_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(sendOk(*client, "queued" + std::to_string(i), STREAM_TYPE_UPSTREAM));
  velto::test::LogCapture log;
  std::string ninth = "ninth";
  uint32_t id = 99;
  // The eight queued messages fill the queue. The client's queue does not block, so this call
  // returns false at once and leaves the id at 99.
  EXPECT_FALSE(client->send(std::move(ninth), STREAM_TYPE_UPSTREAM, id));
  EXPECT_EQ(id, 99u);
  EXPECT_TRUE(log.contains(kLogError, "Failed to send the message. Stream is most likely terminating."));
  // The ratio is the queue size divided by half the capacity: 8 / 4 = 2.0.
  EXPECT_FLOAT_EQ(client->congestionRatio(), 2.0f);

  clientEvents.sentGate.open();
  ASSERT_TRUE(clientEvents.waitFor([&](auto& e) { return contains(e.sent, ids.back()); }));
  // A stream keeps its order, so the bytes must be "first" and then queued0 to queued7 with
  // nothing in between. An exact match also shows that the refused message was not sent.
  std::string expected = "first";
  for (int i = 0; i < 8; ++i) expected += "queued" + std::to_string(i);
  ASSERT_TRUE(serverEvents.waitFor([&](auto& e) { return e.received[0] == expected; }));
}

TEST_F(EngineLoopback, DatagramQueueDropsTheOldest) {
  connectPair();
  clientEvents.sentGate.arm();
  sendOk(*client, "hold", STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(clientEvents.sentGate.waitHeld());

  std::vector<uint32_t> ids(9);
  // All nine calls succeed although the queue holds eight: the ninth pushes out dg0. Unlike a full
  // message queue, the datagram queue gives up old data to take new data.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(client->sendDatagram("dg" + std::to_string(i), ids[i]));
  clientEvents.sentGate.open();

  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.datagrams.size() == 8; }));
  // The last id is waited for first, so the check on ids[0] below is not made while sent reports
  // are still coming in.
  ASSERT_TRUE(clientEvents.waitFor([&](auto& e) { return contains(e.sent, ids[8]); }));
  const auto received = serverEvents.snapshot().datagrams;
  // dg0 is missing, so dg1 arrives at index 0 and dg8 at index 7.
  for (int i = 1; i < 9; ++i) EXPECT_EQ(received[i - 1], "dg" + std::to_string(i));
  EXPECT_FALSE(contains(clientEvents.snapshot().sent, ids[0]));
}

TEST_F(EngineLoopback, SecondClientIsRefusedWhileTheFirstKeepsWorking) {
  connectPair();
  auto second = makeClient(secondEvents, tls.trustDir);
  ASSERT_TRUE(second->connect());
  // connect returned true, as the refusal comes from the server afterwards. The close frame and
  // the end of the connection are separate callbacks, so both are waited for.
  ASSERT_TRUE(secondEvents.waitFor([](auto& e) { return !e.closeFrames.empty() && !e.disconnects.empty(); }));
  const auto refused = secondEvents.snapshot();
  EXPECT_TRUE(refused.closeFrames[0].isAppError);
  EXPECT_EQ(refused.closeFrames[0].code, 1u);
  EXPECT_EQ(refused.closeFrames[0].reason, "Server connection in use");
  // A refusal by the server is no certificate failure, hence false.
  EXPECT_EQ(refused.disconnects, std::vector<bool>{false});
  EXPECT_EQ(refused.connected, 0);

  sendOk(*client, "still here", STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.received[0] == "still here"; }));
  sendOk(*server, "and here", STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.received[4] == "and here"; }));
  EXPECT_TRUE(serverEvents.snapshot().disconnects.empty());
}

TEST_F(EngineLoopback, ClientReconnectsWithANewSocketAndConnection) {
  connectPair();
  const uint16_t firstPort = portOf(client->getEngineCtx()->socket->getLocalAddress());
  ASSERT_NE(firstPort, 0);

  client->disconnect();
  // Checked without a wait: disconnect has made its report by the time it returns.
  EXPECT_EQ(clientEvents.snapshot().disconnects, std::vector<bool>{false});
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  // The host heard the client's close, not its own idle time-out.
  ASSERT_EQ(serverEvents.snapshot().closeFrames.size(), 1u);
  EXPECT_TRUE(serverEvents.snapshot().closeFrames[0].isAppError);
  // A plain disconnect closes with application code 0, which sets it apart from the code 1 that a
  // refused second client gets.
  EXPECT_EQ(serverEvents.snapshot().closeFrames[0].code, 0u);
  uint32_t id = 0;
  EXPECT_FALSE(client->send("x", STREAM_TYPE_UPSTREAM, id));

  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.connected == 2; }));
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.connected == 2; }));
  // The new port is not compared with the old one, because the kernel is free to hand out the same
  // number again.
  EXPECT_NE(portOf(client->getEngineCtx()->socket->getLocalAddress()), 0);
  sendOk(*client, "again", STREAM_TYPE_UPSTREAM);
  // Stream ids begin at 0 again on a new connection. Nothing was sent upstream on the first one,
  // so the entry holds just this message.
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.received[0] == "again"; }));

  client->stop();
  // The second stop must do nothing. The list below has two entries, one from disconnect and one
  // from the first stop, and destroying the engine adds none either.
  client->stop();
  EXPECT_EQ(clientEvents.snapshot().disconnects, (std::vector<bool>{false, false}));
  EXPECT_FALSE(client->send("late", STREAM_TYPE_UPSTREAM, id));
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.disconnects.size() == 2; }));
  client.reset();
  EXPECT_EQ(clientEvents.snapshot().disconnects.size(), 2u);
}

TEST_F(EngineLoopback, ServerStopReportsEachConnectionOnce) {
  connectPair();
  server->stop();
  // stop has reported the connection by the time it returns, so no wait is needed. A second stop
  // and the destructor must leave the list as it is.
  EXPECT_EQ(serverEvents.snapshot().disconnects, std::vector<bool>{false});
  server->stop();
  server.reset();
  EXPECT_EQ(serverEvents.snapshot().disconnects, std::vector<bool>{false});
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
}

// Threads that keep sending until they are stopped. Stopping stops their
// engines first, so that no sender stays in a full blocking queue, and
// joins the threads before the engines may go.
class Senders {
 public:
  ~Senders() { stop(); }
  // `count` threads on `engine`: one sends datagrams, the others messages
  // on `mainType`.
  void start(QuicEngine& engine, StreamType mainType, int count) {
    // Plain pointers are kept and used again by stop, so the engines have to outlive this object
    // or at least its call of stop.
    engines.push_back(&engine);
    for (int i = 0; i < count; ++i) {
      // The thread with index 0 sends datagrams and the rest send messages. With a count of 3 that
      // is one datagram sender and two message senders.
      threads.emplace_back([this, &engine, mainType, datagrams = i == 0] {
        while (!stopping) {
          uint32_t id = 0;
          if (datagrams) {
            engine.sendDatagram("d", id);
          } else {
            engine.send("m", mainType, id);
          }
        }
      });
    }
  }
  void stop() {
    // Setting the flag first would not help a thread that waits in a full blocking queue, since it
    // would not get back to the loop test. Stopping the engine makes its send return; until the
    // flag is set, further sends just fail.
    for (QuicEngine* engine : engines) engine->stop();
    stopping = true;
    for (auto& thread : threads) {
      // The joinable test lets stop run twice, once by a direct call and once from the destructor.
      if (thread.joinable()) thread.join();
    }
  }

 private:
  std::vector<QuicEngine*> engines;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
};

// Adds the number of datagrams to the number of message bytes. The racing senders' messages are
// one byte long, so the sum counts deliveries, and comparing two sums shows whether anything new
// came.
size_t totalReceived(const RecordingDelegate::Events& e) {
  size_t total = e.datagrams.size();
  for (const auto& entry : e.received) total += entry.second.size();
  return total;
}

TEST_F(EngineLoopback, SendsRacingADroppedConnectionAndAStopStaySafe) {
  // Senders on both engines go on while the connection is dropped by one
  // side or the other, made again, and the engines stop. Under the
  // sanitizers a sender that looked at the connection's streams without
  // the connection-state lock shows up here.
  constexpr int kRounds = 3;
  constexpr int kDropsPerRound = 4;
  // The delegates live through all rounds and their counts go on growing, so these totals are not
  // reset. A round makes five connections and ends five, which gives 15 of each after the third
  // round.
  int connects = 0;
  int drops = 0;  // each side reports every one
  auto connected = [&](const auto& e) { return e.connected == connects; };
  auto dropped = [&](const auto& e) { return static_cast<int>(e.disconnects.size()) == drops; };
  for (int round = 0; round < kRounds; ++round) {
    startServer();
    client = makeClient(clientEvents, tls.trustDir);
    auto senders = std::make_unique<Senders>();
    senders->start(*client, STREAM_TYPE_UPSTREAM, 3);
    senders->start(*server, STREAM_TYPE_VIDEO, 3);
    // The loop has no end condition of its own. Drops 0 to 3 end their connection, and pass 4
    // leaves through the break with a live one, so that the engines are stopped while connected.
    for (int drop = 0;; ++drop) {
      ASSERT_TRUE(client->connect());
      ++connects;
      ASSERT_TRUE(clientEvents.waitFor(connected));
      ASSERT_TRUE(serverEvents.waitFor(connected));
      // The senders' messages and datagrams get through the new connection.
      const size_t toServer = totalReceived(serverEvents.snapshot());
      const size_t toClient = totalReceived(clientEvents.snapshot());
      // The totals were taken after both sides reported the connection. More than that means that
      // traffic flows again, not just that old bytes were counted.
      ASSERT_TRUE(serverEvents.waitFor([&](auto& e) { return totalReceived(e) > toServer; }));
      ASSERT_TRUE(clientEvents.waitFor([&](auto& e) { return totalReceived(e) > toClient; }));
      if (drop == kDropsPerRound) break;
      // The client ends the connection on drops 0 and 2, the server on 1 and 3, so both directions
      // of the race are covered.
      if (drop % 2 == 0) {
        client->disconnect();
      } else {
        server->disconnect();
      }
      ++drops;
      // Both sides must have reported the end before the next connect, or the server might still
      // hold the old connection and refuse the new one.
      ASSERT_TRUE(serverEvents.waitFor(dropped));
      ASSERT_TRUE(clientEvents.waitFor(dropped));
    }
    // The engines stop while the senders go on.
    senders.reset();
    // Counts the connection that stopping the engines has just ended. No wait follows, as both
    // engines have stopped and can't report anything more.
    ++drops;
    EXPECT_TRUE(dropped(clientEvents.snapshot()));
    EXPECT_TRUE(dropped(serverEvents.snapshot()));
    uint32_t id = 0;
    EXPECT_FALSE(client->send("late", STREAM_TYPE_UPSTREAM, id));
    EXPECT_FALSE(server->sendDatagram("late", id));
    // The sender threads were joined when senders was reset, so no thread can still use the
    // engines that go here.
    client.reset();
    server.reset();
  }
}

TEST_F(EngineLoopback, UntrustedServerCertificateReportsVerificationFailure) {
  startServer();
  client = makeClient(clientEvents, tls.otherTrustDir);
  // connect returns true even though the certificate will be refused: the handshake runs
  // afterwards, and its failure arrives as a disconnect report.
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return !e.disconnects.empty(); }));
  const auto events = clientEvents.snapshot();
  // The flag is true because verification of the server's certificate failed. Neither side may
  // have reported a connection.
  EXPECT_EQ(events.disconnects, std::vector<bool>{true});
  EXPECT_EQ(events.connected, 0);
  EXPECT_EQ(serverEvents.snapshot().connected, 0);

  // A later attempt that ends before any certificate came is no
  // certificate failure: the flag belongs to the attempt that set it.
  server->stop();
  // Nothing listens on the port any more, so no certificate can arrive. disconnect ends the
  // attempt, and its report must be false although the one before was true.
  ASSERT_TRUE(client->connect());
  client->disconnect();
  EXPECT_EQ(clientEvents.snapshot().disconnects, (std::vector<bool>{true, false}));
}

TEST_F(EngineLoopback, CongestionRatioFollowsTheMainQueue) {
  connectPair();
  EXPECT_FLOAT_EQ(client->congestionRatio(), 0.0f);
  EXPECT_FLOAT_EQ(server->congestionRatio(), 0.0f);
  EXPECT_GT(client->congestionWindow(), 0u);

  clientEvents.sentGate.arm();
  sendOk(*client, "hold", STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(clientEvents.sentGate.waitHeld());
  // The held thread takes nothing from the queue, so exactly four messages wait in it. Half the
  // capacity of 8 is 4, and 4 / 4 gives 1.0; the fifth message below makes it 5 / 4 = 1.25.
  for (int i = 0; i < 4; ++i) sendOk(*client, "m", STREAM_TYPE_UPSTREAM);
  EXPECT_FLOAT_EQ(client->congestionRatio(), 1.0f);
  sendOk(*client, "m", STREAM_TYPE_UPSTREAM);

  velto::test::LogCapture log;
  EXPECT_FLOAT_EQ(client->congestionRatio(), 1.25f);
  // A first reading above the limit logs nothing, so a short burst does not fill the log.
  EXPECT_FALSE(log.contains("Congestion detected."));
  // The warning needs more than a second since the first congested reading.
  std::this_thread::sleep_for(1100ms);
  EXPECT_FLOAT_EQ(client->congestionRatio(), 1.25f);
  // Read twice after the pause: the first reading logs the warning, and the second must not log it
  // again at once. The count below is therefore 1.
  EXPECT_FLOAT_EQ(client->congestionRatio(), 1.25f);
  EXPECT_EQ(log.count("Congestion detected. (queue size=5 capacity=8)"), 1u);
  // The server's warnings keep their own time.
  EXPECT_FLOAT_EQ(server->congestionRatio(), 0.0f);
  clientEvents.sentGate.open();
}

TEST_F(EngineLoopback, RestartStreamReplacesTheStreamOfAType) {
  connectPair();
  velto::test::LogCapture log;
  ASSERT_TRUE(client->restartStream(STREAM_TYPE_DOWNSTREAM));
  EXPECT_TRUE(log.contains(kLogDebug, "[QuicEngine] Restarting stream of type 2 per request."));
  // The client has used the ids 0, 4 and 8 for its first three streams, so the fourth one it opens
  // is 12.
  EXPECT_TRUE(log.contains(kLogDebug, "[QuicEngine] Created new stream id: 12, type: 2."));

  // Once the old stream is gone on the host, its type leads to the new one.
  ASSERT_TRUE(eventually([&] {
    return server->getEngineCtx()->withConnection([](const QuicConnCtx* conn) {
      const QuicStreamCtx* stream = findStreamByType(conn, STREAM_TYPE_DOWNSTREAM);
      // The lookup may find no stream of the type, or still the old one, so the check covers null
      // and the id before the test sends anything.
      return stream && stream->id == 12;
    });
  }));
  sendOk(*server, "on the new stream", STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.received[12] == "on the new stream"; }));
  EXPECT_TRUE(serverEvents.snapshot().disconnects.empty());
  // Replacing one stream is not a new connection, so onConnected must not come a second time.
  EXPECT_EQ(clientEvents.snapshot().connected, 1);

  // No stream has this type here. The call fails at once and names type 0 in its error line.
  EXPECT_FALSE(client->restartStream(STREAM_TYPE_UNKNOWN));
  EXPECT_TRUE(log.contains(kLogError, "[QuicEngine] Can't find the stream of type 0 to restart."));
}

TEST_F(EngineLoopback, RestartWhileAMessageIsInFlightLeavesTheOtherStreamsWorking) {
  connectPair();
  velto::test::LogCapture log;
  // The host stops taking packets inside its first read of the message, so
  // most of it still waits unsent on the client when the stream restarts.
  serverEvents.messageGate.arm();
  // Three MiB are far more than the host takes in while its thread is held, which leaves unsent
  // data on the client's old stream.
  sendOk(*client, std::string(3 * 1024 * 1024, 'm'), STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(serverEvents.messageGate.waitHeld());
  // restartStream waits for the host's answer, which can't come while the gate holds the host's
  // thread. It therefore runs on another thread so that this one can open the gate. It gives up
  // after a wait of about a second, so the gate must not stay shut for long.
  auto restarted = std::async(std::launch::async, [&] { return client->restartStream(STREAM_TYPE_UPSTREAM); });
  // The replacement is asked for once the old stream has been closed.
  ASSERT_TRUE(eventually([&] {
    return log.contains(kLogDebug, "stream_type=1, stream_id=12");
  }));
  serverEvents.messageGate.open();
  ASSERT_TRUE(restarted.get());

  // A stream that the restart left alone goes on carrying messages.
  sendOk(*client, "on another stream", STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.received[4] == "on another stream"; }));

  // The old stream ends once what it had taken has gone out; its type then
  // leads to the new stream, which carries messages too.
  ASSERT_TRUE(eventually([&] {
    // This looks at the client's own streams, because the next message is sent from the client and
    // must go to the new stream.
    return client->getEngineCtx()->withConnection([](const QuicConnCtx* conn) {
      const QuicStreamCtx* stream = findStreamByType(conn, STREAM_TYPE_UPSTREAM);
      return stream && stream->id == 12;
    });
  }));
  sendOk(*client, "after the restart", STREAM_TYPE_UPSTREAM);
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.received[12] == "after the restart"; }));
  EXPECT_TRUE(serverEvents.snapshot().disconnects.empty());
}

// The length in front of a handshake unit, as four bytes with the lowest first: 1025 is 0x0401 and
// gives 01 04 00 00, and -2 gives fe ff ff ff. Negative values are allowed so that tests can build
// lengths that are not valid.
std::string unitPrefix(int32_t n) {
  // Shifting the unsigned value avoids carrying a sign bit into the higher bytes.
  const auto u = static_cast<uint32_t>(n);
  return {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff), static_cast<char>((u >> 16) & 0xff),
          static_cast<char>((u >> 24) & 0xff)};
}

// A serialized CreateStreamRequest of exactly `size` bytes (at least 8): the
// two known fields, padded with an unknown length-delimited field.
std::string requestOfSize(uint32_t requestId, StreamType type, size_t size) {
  CreateStreamRequest request;
  request.set_request_id(requestId);
  request.set_stream_type(type);
  std::string bytes = request.SerializeAsString();
  // Field 15, wire type 2, with a two-byte length.
  const size_t padding = size - bytes.size() - 3;
  // The shift binds before the or, so this is 15 * 8 + 2 = 122. Field 15 is the highest number
  // whose tag still fits in one byte.
  bytes.push_back(static_cast<char>(15 << 3 | 2));
  // The low seven bits come first, with the top bit saying that another byte follows. For 1017 the
  // two bytes are f9 and 07. The top bit is set for small paddings too, which keeps the length at
  // two bytes; two such bytes can hold at most 16383.
  bytes.push_back(static_cast<char>(0x80 | (padding & 0x7f)));
  bytes.push_back(static_cast<char>(padding >> 7));
  bytes.append(padding, 'p');
  return bytes;
}

// The exact bytes that the server should send back for this request id, prefix included.
std::string responseUnit(uint32_t requestId) {
  CreateStreamResponse response;
  response.set_request_id(requestId);
  return makeHandshakeUnit(response.SerializeAsString());
}

// The role the server engine gave the stream with this id; -1 without one.
int serverStreamType(QuicEngine& engine, uint64_t id) {
  // The search runs inside withConnection and returns just a number, so no stream pointer leaves
  // the call. A result of -1 means no such stream, while 0 means that the stream exists without a
  // role; the tests rely on this difference.
  return engine.getEngineCtx()->withConnection([&](const QuicConnCtx* conn) {
    if (!conn) return -1;
    for (const auto& stream : conn->streams) {
      if (stream->id == id) return static_cast<int>(stream->type);
    }
    return -1;
  });
}

class StreamHandshake : public EngineLoopback {
 protected:
  // The raw client takes the place of the client engine, so that a test can write handshake units
  // byte by byte, including ones that an engine would not send.
  void SetUp() override {
    startServer();
    raw = std::make_unique<RawClient>(tls.clientBuilder(tls.trustDir)->build(), serverPort);
  }
  void TearDown() override {
    // The raw client goes first, while the server it is connected to still exists.
    raw.reset();
    EngineLoopback::TearDown();
  }
  std::unique_ptr<RawClient> raw;
};

TEST_F(StreamHandshake, AcceptsAnEmptyRequestAsTypeZero) {
  velto::test::LogCapture log;
  const uint64_t id = raw->openStream();
  // A length of 0 means an empty request, and an empty protobuf message is valid: its fields keep
  // their defaults, id 0 and type 0. The answer then has an empty body as well and is just the
  // 4-byte prefix.
  raw->write(id, unitPrefix(0));
  EXPECT_EQ(raw->received(id, 4), responseUnit(0));
  EXPECT_TRUE(eventually([&] { return log.contains("[QuicEngine] Created new stream id: " + std::to_string(id) + ", type: 0."); }));
  // Type 0 is also what a stream without a role shows, so this check alone would not prove that
  // the request was accepted. The answer and the log line above do.
  EXPECT_EQ(serverStreamType(*server, id), 0);
}

TEST_F(StreamHandshake, AcceptsTheLargestRequestAndPassesTheBytesBehindIt) {
  const uint64_t id = raw->openStream();
  const std::string request = requestOfSize(7, STREAM_TYPE_DOWNSTREAM, 1024);
  ASSERT_EQ(request.size(), 1024u);
  // Prefix, request and message bytes go out in one write, so the server may get them in one read
  // and has to pass on what follows the unit. A body of 1024 bytes is the largest it takes.
  raw->write(id, unitPrefix(1024) + request + "frame bytes");
  EXPECT_EQ(raw->received(id, responseUnit(7).size()), responseUnit(7));
  ASSERT_TRUE(serverEvents.waitFor([&](auto& e) { return e.received[static_cast<uint32_t>(id)] == "frame bytes"; }));
  EXPECT_EQ(serverStreamType(*server, id), STREAM_TYPE_DOWNSTREAM);
}

// bytes is a std::string and not a C string because the length prefixes contain zero bytes, which
// would end a C string.
struct RefusedUnitCase {
  const char* name;
  std::string bytes;
  std::string line;
};

class StreamHandshakeRefusal : public StreamHandshake, public ::testing::WithParamInterface<RefusedUnitCase> {};

TEST_P(StreamHandshakeRefusal, DropsTheReadAndTakesALaterValidUnit) {
  velto::test::LogCapture log;
  const uint64_t id = raw->openStream();
  raw->write(id, GetParam().bytes);
  // The refusal must be logged before the next write. A refused unit takes the rest of its read
  // with it, so a valid unit sent too early could be dropped along with it.
  ASSERT_TRUE(eventually([&] { return log.contains(kLogError, GetParam().line); }));
  // The stream is still there but has no role; a closed or missing stream would give -1.
  EXPECT_EQ(serverStreamType(*server, id), STREAM_TYPE_UNKNOWN);

  CreateStreamRequest request;
  request.set_request_id(9);
  request.set_stream_type(STREAM_TYPE_VIDEO);
  raw->write(id, makeHandshakeUnit(request.SerializeAsString()) + "after");
  // The refused unit got no answer: the first bytes back answer the valid one.
  EXPECT_EQ(raw->received(id, responseUnit(9).size()), responseUnit(9));
  ASSERT_TRUE(serverEvents.waitFor([&](auto& e) { return e.received[static_cast<uint32_t>(id)] == "after"; }));
  EXPECT_EQ(serverStreamType(*server, id), STREAM_TYPE_VIDEO);
}

// 1025 is one byte above the largest request and arrives complete. 2000 is above it too, but with
// three bytes behind it gets the too-small line. The three ff bytes are a tag that does not end,
// so parsing fails, and the 7 in that line is the 4-byte prefix plus those 3 bytes.
INSTANTIATE_TEST_SUITE_P(
    Units, StreamHandshakeRefusal,
    ::testing::Values(
        RefusedUnitCase{"TooBig", unitPrefix(1025) + requestOfSize(1, STREAM_TYPE_VIDEO, 1025),
                        "[QuicCbHandler] Received size is too big to contain the expected message."},
        // The length is checked against the bytes there before the largest.
        RefusedUnitCase{"TooBigBeforeItsBytes", unitPrefix(2000) + "abc",
                        "[QuicCbHandler] Received data is too small to contain the expected message."},
        RefusedUnitCase{"Negative", unitPrefix(-2) + "abcdef",
                        "[QuicCbHandler] Received data is too small to contain the expected message."},
        RefusedUnitCase{"NotARequest", unitPrefix(3) + "\xff\xff\xff",
                        "[QuicCbHandler] Received data is not a valid CreateStreamRequest message. buffer_size=7."}),
    [](const ::testing::TestParamInfo<RefusedUnitCase>& info) { return std::string(info.param.name); });

TEST_F(StreamHandshake, AssemblesAUnitSplitAcrossReads) {
  CreateStreamRequest request;
  request.set_request_id(11);
  request.set_stream_type(STREAM_TYPE_UPSTREAM);
  const std::string unit = makeHandshakeUnit(request.SerializeAsString());
  const uint64_t id = raw->openStream();
  // Two bytes are half of the 4-byte prefix, so the server can't even know the length yet.
  raw->write(id, unit.substr(0, 2));
  // The server holds the first bytes; the stream has no role yet.
  ASSERT_TRUE(eventually([&] { return serverStreamType(*server, id) == STREAM_TYPE_UNKNOWN; }));
  // The wait above passes only once the server has the stream, since the type would be -1 before
  // that. This makes sure that the two halves come in separate reads.
  raw->write(id, unit.substr(2) + "msg");
  EXPECT_EQ(raw->received(id, responseUnit(11).size()), responseUnit(11));
  ASSERT_TRUE(serverEvents.waitFor([&](auto& e) { return e.received[static_cast<uint32_t>(id)] == "msg"; }));
  EXPECT_EQ(serverStreamType(*server, id), STREAM_TYPE_UPSTREAM);
}

TEST_F(StreamHandshake, RestartGivesUpWhenThePeerNeverAnswers) {
  const uint64_t id = raw->openStream();
  CreateStreamRequest request;
  request.set_request_id(3);
  request.set_stream_type(STREAM_TYPE_DOWNSTREAM);
  // The server can restart only a type for which it has a stream, so the raw client first sets up
  // a downstream one.
  raw->write(id, makeHandshakeUnit(request.SerializeAsString()));
  EXPECT_EQ(raw->received(id, responseUnit(3).size()), responseUnit(3));

  velto::test::LogCapture log;
  // The server opens the replacement and asks for it; the raw peer reads
  // the request and never answers.
  EXPECT_FALSE(server->restartStream(STREAM_TYPE_DOWNSTREAM));
  EXPECT_TRUE(log.contains(kLogWarn, "[QuicEngine] It took longer than 1s to restart the stream of type 2."));
  // The server's first bidirectional stream carries its request.
  const std::string prefix = raw->received(1, 4);
  ASSERT_GE(prefix.size(), 4u);
  // Two of the four length bytes are enough, since a request is at most 1024 bytes long. The casts
  // to uint8_t keep a byte of 0x80 or more from turning negative.
  const size_t n = static_cast<uint8_t>(prefix[0]) | static_cast<size_t>(static_cast<uint8_t>(prefix[1])) << 8;
  // received counts from the start of the stream, so the prefix is in the result again and is
  // skipped when parsing.
  const std::string asked = raw->received(1, 4 + n);
  CreateStreamRequest sent;
  ASSERT_TRUE(sent.ParseFromString(asked.substr(4, n)));
  EXPECT_EQ(sent.stream_type(), STREAM_TYPE_DOWNSTREAM);
  // A restart that gets no answer fails for its stream alone; the connection stays up.
  EXPECT_TRUE(serverEvents.snapshot().disconnects.empty());
}

struct TruncatedUnitCase {
  const char* name;
  std::string bytes;
  std::string line;
};

class StreamHandshakeTruncated : public StreamHandshake, public ::testing::WithParamInterface<TruncatedUnitCase> {};

TEST_P(StreamHandshakeTruncated, RefusesAUnitThatTheStreamEndsInside) {
  velto::test::LogCapture log;
  const uint64_t id = raw->openStream();
  raw->write(id, GetParam().bytes);
  // Ending the stream is what makes the unit an error. The same two bytes on an open stream are
  // simply kept until more arrive.
  raw->finish(id);
  ASSERT_TRUE(eventually([&] { return log.contains(kLogError, GetParam().line); }));
  EXPECT_EQ(serverStreamType(*server, id), STREAM_TYPE_UNKNOWN);
  EXPECT_TRUE(serverEvents.snapshot().received.empty());
}

// ShortPrefix ends after 2 of the 4 length bytes. ShortBody announces 10 bytes and delivers 5. The
// two cases stop at different points of the check and so log different lines.
INSTANTIATE_TEST_SUITE_P(
    Units, StreamHandshakeTruncated,
    ::testing::Values(
        TruncatedUnitCase{"ShortPrefix", unitPrefix(5).substr(0, 2),
                          "[QuicCbHandler] Expected to receive CreateStreamRequest, but received only 2 bytes."},
        TruncatedUnitCase{"ShortBody", unitPrefix(10) + "12345",
                          "[QuicCbHandler] Received data is too small to contain the expected message."}),
    [](const ::testing::TestParamInfo<TruncatedUnitCase>& info) { return std::string(info.param.name); });

// A server engine whose delegate takes stream bytes as the transports do,
// probed by a raw client that makes it buffer what the client likes.
class PeerHeldMemory : public EngineLoopback {
 protected:
  // Used in place of startServer, so that the server reports to the framing delegate and not to
  // serverEvents. The limit caps the unfinished frame bytes that the delegate may hold.
  void start(size_t limit = QuicTransportBase::kMaxBufferedBytes) {
    framing = std::make_unique<FramingDelegate>(limit);
    server = std::make_unique<QuicEngine>(Mode::Server, "127.0.0.1:0", framing.get(), tls.serverBuilder()->build());
    // The delegate and the engine need each other. The delegate is made first, and the engine is
    // attached before start, so no callback can find it without its engine.
    framing->attach(server.get());
    ASSERT_TRUE(server->start());
    ASSERT_TRUE(server->connect());
    serverPort = portOf(server->getEngineCtx()->socket->getLocalAddress());
    raw = std::make_unique<RawClient>(tls.clientBuilder(tls.trustDir)->build(), serverPort);
  }
  // Members of a derived class are destroyed before those of its base. Without these resets
  // framing would go before the server engine that still reports to it.
  void TearDown() override {
    raw.reset();
    client.reset();
    server.reset();
    EngineLoopback::TearDown();
  }

  size_t serverStreams() {
    return server->getEngineCtx()->withConnection([](const QuicConnCtx* conn) { return conn ? conn->streams.size() : 0; });
  }

  // A stream that announces a largest frame and sends a little of it.
  uint64_t openWithPartialFrame(size_t sent) {
    // The frame header announces more than is sent, so the frame stays incomplete and its bytes
    // remain in the server's buffer. The request in front gives the stream its upstream role.
    const uint64_t id = raw->openStream();
    raw->write(id, upstreamRequestUnit() + frameHeader(QuicTransportBase::kMaxFramePayload) + std::string(sent, 'p'));
    return id;
  }

  using FramingDelegate = velto::test::FramingDelegate;
  std::unique_ptr<FramingDelegate> framing;
  std::unique_ptr<RawClient> raw;
};

TEST_F(PeerHeldMemory, StreamsThatThePeerStopsAndEndsFreeTheirBuffers) {
  start();
  // Many more than the peer may hold open at once: each new one needs the
  // credit that an ended one gave back.
  constexpr size_t kStreams = 64;
  size_t mostBuffered = 0;
  size_t mostStreams = 0;
  for (size_t i = 0; i < kStreams; ++i) {
    const uint64_t id = openWithPartialFrame(1000);
    // Ends its direction with the bytes, and once the server has answered
    // them asks it to stop sending.
    raw->finish(id);
    // The stop request follows only after the server has answered, so the stream has its role and
    // its buffer before it is closed.
    EXPECT_EQ(raw->received(id, responseUnit(1).size()), responseUnit(1));
    raw->closeStream(id);
    // These are samples taken once per stream, and they are checked after the loop together with
    // the final state.
    mostBuffered = std::max(mostBuffered, framing->bufferedBytes());
    mostStreams = std::max(mostStreams, serverStreams());
  }
  // All 64 streams must be reported as closed before the buffer is checked, since the server
  // handles the last closes after the loop has ended.
  ASSERT_TRUE(framing->waitFor([&](auto& e) { return e.closedStreams.size() == kStreams; }));
  EXPECT_EQ(framing->bufferedBytes(), 0u);
  // Only what arrived is held, on no more streams than the peer may open.
  EXPECT_LT(mostBuffered, size_t{8} * 64 * 1024);
  EXPECT_LE(mostStreams, 8u);
  EXPECT_TRUE(framing->snapshot().disconnects.empty());
}

TEST_F(PeerHeldMemory, ANinthConcurrentStreamWaitsForCreditThatAnEndedOneGivesBack) {
  start();
  std::vector<uint64_t> ids;
  // The eight unfinished streams use up the whole credit, as the check below confirms.
  for (int i = 0; i < 8; ++i) ids.push_back(openWithPartialFrame(10));
  EXPECT_EQ(raw->streamsLeft(), 0u);
  raw->requestStream();
  // Passes that began after the request found no credit for it.
  raw->waitForPasses(2);
  // The request for a ninth stream waits in the client and is not an error. The count stays at 8
  // until credit comes back.
  EXPECT_EQ(raw->streamsMade(), 8u);
  ASSERT_TRUE(eventually([&] { return serverStreams() == 8; }));

  // Closing one stream is enough: its credit goes to the waiting request, which then makes the
  // ninth stream without being asked again.
  raw->closeStream(ids[0]);
  ASSERT_TRUE(eventually([&] { return raw->streamsMade() == 9; }));
  ASSERT_TRUE(framing->waitFor([&](auto& e) { return contains(e.closedStreams, static_cast<uint32_t>(ids[0])); }));
  EXPECT_LE(serverStreams(), 8u);
}

TEST_F(PeerHeldMemory, PassingTheBufferLimitClosesTheConnectionAndTheServerGoesOn) {
  // Each of the two partial frames carries 524288 + 1000 bytes. One stays below the limit of
  // 1048576, and together they reach 1050576, which is 2000 above it.
  const size_t limit = 1024 * 1024;
  start(limit);
  {
    // Ends with the connection's end, after the server's last line for it.
    velto::test::LogCapture log;
    // Two half-limit frames and a little more: no more streams after them,
    // as the server closes the connection at once.
    for (int i = 0; i < 2; ++i) openWithPartialFrame(limit / 2 + 1000);
    CloseFrame close{};
    ASSERT_TRUE(raw->waitForCloseFrame(close));
    EXPECT_TRUE(close.isAppError);
    EXPECT_EQ(close.code, QuicTransportBase::kBufferLimitErrorCode);
    EXPECT_EQ(close.reason, QuicTransportBase::kBufferLimitReason);
    ASSERT_TRUE(framing->waitFor([](auto& e) { return e.disconnects.size() == 1; }));
    EXPECT_TRUE(log.contains(kLogError, "above its limit of 1048576 bytes"));
  }
  EXPECT_EQ(framing->bufferedBytes(), 0u);
  // Neither frame was complete, so nothing may have been passed on as a message.
  EXPECT_TRUE(framing->snapshot().received.empty());

  // The next client is served as before.
  raw.reset();
  client = makeClient(clientEvents, tls.trustDir);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.connected == 1; }));
  // The count is 1 and not 2: the raw client opened just two upstream streams, not the three
  // expected ones, so it was not reported as connected.
  ASSERT_TRUE(framing->waitFor([](auto& e) { return e.connected == 1; }));
  sendOk(*client, frameHeader(5) + "hello", STREAM_TYPE_UPSTREAM);
  // The delegate removes the frame header, so just the five payload bytes arrive.
  ASSERT_TRUE(framing->waitFor([](auto& e) { return e.received[0] == "hello"; }));
}

TEST_F(PeerHeldMemory, AStreamResetByThePeerDropsTheConnectionWithItsBuffers) {
  start();
  const uint64_t id = openWithPartialFrame(100000);
  // The reset has to wait until the server holds the bytes. An earlier reset could overtake them,
  // and the test would then not show that buffers are freed.
  ASSERT_TRUE(eventually([&] { return framing->bufferedBytes() >= 100000; }));
  // A reset drops the whole connection, unlike an orderly end of a stream, which frees that stream
  // alone.
  raw->resetStream(id);
  ASSERT_TRUE(framing->waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  EXPECT_EQ(framing->bufferedBytes(), 0u);
}

TEST_F(EngineLoopback, CloseConnectionSendsTheApplicationErrorAndReportsTheEnd) {
  connectPair();
  server->closeConnection(9, "closing for a test");
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return !e.closeFrames.empty() && !e.disconnects.empty(); }));
  const auto seen = clientEvents.snapshot();
  EXPECT_TRUE(seen.closeFrames[0].isAppError);
  EXPECT_EQ(seen.closeFrames[0].code, 9u);
  EXPECT_EQ(seen.closeFrames[0].reason, "closing for a test");
  // The side that closes the connection gets its own disconnect report too.
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  // Without a connection nothing happens.
  server->closeConnection(9, "again");
  EXPECT_EQ(serverEvents.snapshot().disconnects.size(), 1u);
}

TEST_F(EngineLoopback, RestartsOnBothSidesGoOnPastTheStreamLimit) {
  connectPair();
  auto streamsOf = [](QuicEngine& engine) {
    return engine.getEngineCtx()->withConnection([](const QuicConnCtx* conn) { return conn ? conn->streams.size() : 0; });
  };
  // Twelve replacements opened by each side, more than the eight streams
  // the other side lets it hold: each needs an ended stream's credit.
  for (int round = 0; round < 8; ++round) {
    // Even rounds use the client and odd ones the server. That is four rounds with three types for
    // each side, which makes the twelve replacements.
    QuicEngine& opener = round % 2 == 0 ? *client : *server;
    for (StreamType type : kExpectedStreams) {
      SCOPED_TRACE("round " + std::to_string(round) + ", type " + std::to_string(type));
      ASSERT_TRUE(opener.restartStream(type));
      // Three streams on both sides means that the old stream is gone everywhere. Its credit can
      // then return, and the next lookup by type can't find two candidates.
      ASSERT_TRUE(eventually([&] { return streamsOf(*client) == 3 && streamsOf(*server) == 3; }));
    }
  }
  sendOk(*client, "up", STREAM_TYPE_UPSTREAM);
  sendOk(*server, "down", STREAM_TYPE_DOWNSTREAM);
  sendOk(*server, "video", STREAM_TYPE_VIDEO);
  // Searches by content, because after the restarts the streams no longer have the ids 0, 4 and 8.
  auto has = [](const RecordingDelegate::Events& e, const std::string& bytes) {
    return std::any_of(e.received.begin(), e.received.end(), [&](const auto& entry) { return entry.second == bytes; });
  };
  ASSERT_TRUE(serverEvents.waitFor([&](auto& e) { return has(e, "up"); }));
  ASSERT_TRUE(clientEvents.waitFor([&](auto& e) { return has(e, "down") && has(e, "video"); }));
  EXPECT_TRUE(serverEvents.snapshot().disconnects.empty());
  EXPECT_EQ(clientEvents.snapshot().connected, 1);
}

TEST_F(EngineLoopback, PacketsLostCountsPerCallAndPerConnection) {
  startServer();
  LossyRelay relay(serverPort);
  // An ASSERT inside a helper returns from the helper alone. This macro ends the test as well when
  // the connection through the relay fails.
  ASSERT_NO_FATAL_FAILURE(connectClient(relay.port()));
  EXPECT_EQ(server->packetsLost(), 0u);

  // Dropping starts after the handshake, so the connection is set up without losses and the count
  // begins at 0.
  relay.dropping = true;
  const std::string frame(2 * 1024 * 1024, 'f');
  sendOk(*server, frame, STREAM_TYPE_VIDEO);
  // The whole frame arrives despite the drops, since QUIC sends lost stream data again. The losses
  // can be seen only in the counter.
  ASSERT_TRUE(clientEvents.waitFor([&](auto& e) { return e.received[8].size() == frame.size(); }));
  relay.dropping = false;
  // The call returns what was lost since the call before it, so the value is new loss and not the
  // connection's total.
  const uint64_t lost = server->packetsLost();
  EXPECT_GT(lost, 0u);

  // A new connection starts from 0: below the previous total, nothing is
  // reported.
  client->disconnect();
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return e.connected == 2; }));
  EXPECT_EQ(server->packetsLost(), 0u);
}

// Callers racing each other share the losses out: every lost packet is
// reported once, whichever call reports it.
TEST_F(EngineLoopback, PacketsLostCalledFromSeveralThreadsReportsEachLossOnce) {
  startServer();
  LossyRelay relay(serverPort);
  ASSERT_NO_FATAL_FAILURE(connectClient(relay.port()));

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reported{0};
  std::vector<std::thread> callers;
  // If two callers could read the same old mark, both would report the same losses: with a mark of
  // 4 and a total of 10 they would add 6 twice. The sum would then be above the connection's own
  // total.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!done) reported += server->packetsLost();
    });
  }
  relay.dropping = true;
  const std::string frame(4 * 1024 * 1024, 'f');
  sendOk(*server, frame, STREAM_TYPE_VIDEO);
  ASSERT_TRUE(clientEvents.waitFor([&](auto& e) { return e.received[8].size() == frame.size(); }));
  done = true;
  for (std::thread& caller : callers) caller.join();
  // Picks up losses that came after the callers' last turn. It runs after the joins, so nothing
  // else changes the sum.
  reported += server->packetsLost();

  const uint64_t total = server->getEngineCtx()->withConnection(
      [](const QuicConnCtx* conn) { return conn && conn->conn ? conn->conn->lostPackets() : 0; });
  EXPECT_GT(total, 0u);
  EXPECT_EQ(reported.load(), total);
}

TEST_F(EngineLoopback, WithoutPathMtuDiscoveryTheLimitIsWhatA1200BytePacketHolds) {
  startServer();
  LossyRelay relay(serverPort);
  // Path-MTU discovery never gets a probe through, so packets stay at 1200
  // bytes: a short header with an 8-byte ID, a 4-byte packet number and a
  // 16-byte tag, and the frame's type and length, leave 1168.
  relay.largest = 1200;
  ASSERT_NO_FATAL_FAILURE(connectClient(relay.port()));
  // Worked out: 1200 - 1 - 8 - 4 - 16 = 1171 for the packet's contents, less one byte for the
  // frame type and two for its length, gives 1168.
  EXPECT_EQ(client->getDatagramSizeLimit(), 1168u);
  EXPECT_EQ(server->getDatagramSizeLimit(), 1168u);

  // What the connection cannot carry is refused with a line, not accepted
  // and lost.
  velto::test::LogCapture log;
  // 1169 is one byte above what fits. 1200 would be accepted on a path with larger packets, so it
  // shows that the limit follows the connection and is not fixed.
  for (size_t size : {1169, 1200}) {
    uint32_t id = 777;
    EXPECT_FALSE(client->sendDatagram(std::string(size, 'x'), id));
    EXPECT_EQ(id, 777u);
    EXPECT_TRUE(
        log.contains(kLogWarn, "Datagram size too high (" + std::to_string(size) + "). Maxium datagram size: 1168"));
  }
  uint32_t up = 0;
  uint32_t down = 0;
  ASSERT_TRUE(client->sendDatagram(std::string(1168, 'u'), up));
  ASSERT_TRUE(server->sendDatagram(std::string(1168, 'd'), down));
  ASSERT_TRUE(serverEvents.waitFor([](auto& e) { return !e.datagrams.empty(); }));
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return !e.datagrams.empty(); }));
  EXPECT_EQ(serverEvents.snapshot().datagrams, std::vector<std::string>{std::string(1168, 'u')});
  EXPECT_EQ(clientEvents.snapshot().datagrams, std::vector<std::string>{std::string(1168, 'd')});
  EXPECT_TRUE(clientEvents.waitFor([&](auto& e) { return contains(e.sent, up); }));
  EXPECT_TRUE(serverEvents.waitFor([&](auto& e) { return contains(e.sent, down); }));
}

struct AddressCase {
  const char* listen;
  const char* connectHost;  // the port is appended
};

// Names go by position, so their order must match the list of values, and a new case needs a name
// here as well. The addresses can't serve as names themselves, because test names may not contain
// dots, colons or brackets.
std::string caseName(size_t index) {
  static const char* const kNames[] = {"IPv4", "BracketedIPv6", "BareIPv6"};
  return kNames[index];
}

class EngineAddressForms : public EngineLoopback, public ::testing::WithParamInterface<AddressCase> {};

// The bare form puts the port behind "::1", so the host and the port have to be separated at the
// last colon. The server's certificate must also be accepted for each form of the host.
TEST_P(EngineAddressForms, ConnectsThroughEachForm) {
  startServer(true, GetParam().listen);
  client = makeClient(clientEvents, tls.trustDir, GetParam().connectHost);
  ASSERT_TRUE(client->connect());
  ASSERT_TRUE(clientEvents.waitFor([](auto& e) { return e.connected == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Forms, EngineAddressForms,
                         ::testing::Values(AddressCase{"127.0.0.1:0", "127.0.0.1"}, AddressCase{"[::1]:0", "[::1]"},
                                           AddressCase{"[::1]:0", "::1"}),
                         [](const ::testing::TestParamInfo<AddressCase>& info) { return caseName(info.index); });

TEST(EngineConnect, MalformedAddressesFailWithTheFormatLine) {
  Tls tls;
  RecordingDelegate events;
  // In order: no port, an empty port, a port that is no number, one above 65535, and digits with a
  // letter behind them.
  for (const char* address : {"192.0.2.1", "192.0.2.1:", "192.0.2.1:x", "127.0.0.1:99999", "127.0.0.1:4433x"}) {
    QuicEngine engine(Mode::Client, address, &events, tls.clientBuilder(tls.trustDir)->build());
    ASSERT_TRUE(engine.start());
    // A new capture for each address, so a line logged for an earlier one can't satisfy the check.
    velto::test::LogCapture log;
    EXPECT_FALSE(engine.connect()) << address;
    EXPECT_TRUE(log.contains(kLogError, std::string("Incorrect format of the server address: \"") + address +
                                            "\". Expected format: IPv4=\"IP:PORT\" IPv6=\"[IP]:PORT\""));
  }
}

TEST(EngineConnect, UnresolvableHostFailsWithTheSocketLine) {
  Tls tls;
  RecordingDelegate events;
  // The port is well formed, so the address gets past the format check and fails at name
  // resolution. A name with spaces under the reserved domain "invalid" can't resolve.
  QuicEngine engine(Mode::Server, "no such host.invalid:4433", &events, tls.serverBuilder()->build());
  ASSERT_TRUE(engine.start());
  velto::test::LogCapture log;
  EXPECT_FALSE(engine.connect());
  EXPECT_TRUE(log.contains(kLogError, "Failed to connect/bind to the socket on address: no such host.invalid:4433. "
                                      "QUIC engine can't start."));
}

TEST(EngineLifecycle, StopBeforeStartIsFinal) {
  Tls tls;
  RecordingDelegate events;
  QuicEngine engine(Mode::Client, "127.0.0.1:1", &events, tls.clientBuilder(tls.trustDir)->build());
  // Stopping is final even when nothing has run yet: start and connect fail afterwards, and no
  // socket is made.
  engine.stop();
  EXPECT_FALSE(engine.start());
  EXPECT_FALSE(engine.connect());
  EXPECT_EQ(engine.getEngineCtx()->socket, nullptr);
  uint32_t id = 5;
  velto::test::LogCapture log;
  EXPECT_FALSE(engine.send("x", STREAM_TYPE_UPSTREAM, id));
  // A stopped engine logs an error here, whereas one that is merely not connected logs a debug
  // line.
  EXPECT_TRUE(log.contains(kLogError, "Process already terminating. Can't send message."));
  EXPECT_TRUE(events.snapshot().disconnects.empty());
}

TEST(EngineLibraryLog, ForwardsTheLayersLinesWhenTheVariableIsSet) {
  // The layer's logger is process-wide: a child keeps it from the others.
  const auto result = velto::test::runInChild({{{"VX_QUIC_LSQUIC_LOG_LEVEL", "Debug"}}, {}, false}, [] {
    Tls tls;
    RecordingDelegate serverEvents;
    RecordingDelegate clientEvents;
    QuicEngine server(Mode::Server, "127.0.0.1:0", &serverEvents, tls.serverBuilder()->build());
    // The child reports through its exit code: 2 for the server, 3 for the client and 4 for a
    // connection that did not come about. The parent then knows which step failed.
    if (!server.start() || !server.connect()) std::exit(2);
    const uint16_t port = portOf(server.getEngineCtx()->socket->getLocalAddress());
    QuicEngine client(Mode::Client, "127.0.0.1:" + std::to_string(port), &clientEvents,
                      tls.clientBuilder(tls.trustDir)->build());
    if (!client.start() || !client.connect()) std::exit(3);
    if (!clientEvents.waitFor([](auto& e) { return e.connected == 1; })) std::exit(4);
  });
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.stderrText.find("[VeltoRemoteTransport] handleLog("), std::string::npos);
}

struct DropWhenFullCase {
  const char* value;  // null: unset
  bool blocking;
};

// The order must match the list of values below. The values can't be used as names, since one is
// null and one is empty.
std::string dropWhenFullName(size_t index) {
  static const char* const kNames[] = {"Unset", "One", "Zero", "True", "Empty"};
  return kNames[index];
}

class EngineFactoryQueues : public ::testing::TestWithParam<DropWhenFullCase> {};

TEST_P(EngineFactoryQueues, ServerQueuesBlockUnlessDropWhenFullIsOne) {
  Tls tls;
  if (GetParam().value) {
    ::setenv("VX_STREAM_QUEUE_DROP_WHEN_FULL", GetParam().value, 1);
  } else {
    ::unsetenv("VX_STREAM_QUEUE_DROP_WHEN_FULL");
  }
  // The variable is set before the factory is made and cleared after both engines exist, so it
  // covers the point where it is read and does not reach later tests.
  QuicEngineFactory factory(tls.serverBuilder());
  RecordingDelegate events;
  auto server = factory.createServerEngine("127.0.0.1:0", &events);
  auto client = factory.createClientEngine("127.0.0.1:1", &events);
  ::unsetenv("VX_STREAM_QUEUE_DROP_WHEN_FULL");
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  // The factory returns the interface, while the queue setting is found in the context of the
  // concrete engine.
  auto* serverEngine = dynamic_cast<QuicEngine*>(server.get());
  auto* clientEngine = dynamic_cast<QuicEngine*>(client.get());
  ASSERT_NE(serverEngine, nullptr);
  ASSERT_NE(clientEngine, nullptr);
  EXPECT_EQ(serverEngine->getMode(), Mode::Server);
  EXPECT_EQ(clientEngine->getMode(), Mode::Client);
  EXPECT_EQ(serverEngine->getEngineCtx()->blockingStreamQueues, GetParam().blocking);
  // The variable concerns the server alone: the client's queues do not block with any of the
  // values.
  EXPECT_FALSE(clientEngine->getEngineCtx()->blockingStreamQueues);
  // Without a connection the limit is the full 1200; a connection with smaller packets may lower
  // it later.
  EXPECT_EQ(server->getDatagramSizeLimit(), 1200u);
  EXPECT_EQ(client->getDatagramSizeLimit(), 1200u);
}

// Just the exact text "1" turns blocking off. "true", "0", an empty value and an unset variable
// all leave the server's queues blocking.
INSTANTIATE_TEST_SUITE_P(Values, EngineFactoryQueues,
                         ::testing::Values(DropWhenFullCase{nullptr, true}, DropWhenFullCase{"1", false},
                                           DropWhenFullCase{"0", true}, DropWhenFullCase{"true", true},
                                           DropWhenFullCase{"", true}),
                         [](const ::testing::TestParamInfo<DropWhenFullCase>& info) {
                           return dropWhenFullName(info.index);
                         });

TEST(EngineFactory, NoEngineWithoutTlsContext) {
  Tls tls;
  auto builder = tls.serverBuilder();
  // The missing file is noticed when a context is built, not when the path is set or the factory
  // is made.
  builder->setCertLocation((tls.dir.path() / "missing.crt").string());
  QuicEngineFactory factory(std::move(builder));
  RecordingDelegate events;
  velto::test::LogCapture log;
  EXPECT_EQ(factory.createServerEngine("127.0.0.1:0", &events), nullptr);
  EXPECT_EQ(factory.createClientEngine("127.0.0.1:1", &events), nullptr);
  // One line per call: the second call tries to build the context again and fails on its own.
  EXPECT_EQ(log.count("Failed to create SSL context. Can't create the QUIC engine."), 2u);
}

}  // namespace
}  // namespace velto::remote
