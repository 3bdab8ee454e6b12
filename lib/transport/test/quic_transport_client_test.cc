// The client transport against a real server engine on loopback, with TLS
// certificates made by the test.
#include "quic_transport_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_parse.h"
#include "log.h"
#include "hang_guard.h"
#include "log_capture.h"
#include "quic_transport_host.h"
#include "transport_client_fixtures.h"

namespace velto::test {
namespace {

using namespace std::chrono_literals;
using remote::kLogDebug;
using remote::kLogError;
using remote::kLogWarn;
using remote::kMaxParsedObjects;
using remote::QuicTransportClientPeer;
using remote::STREAM_TYPE_DOWNSTREAM;
using remote::STREAM_TYPE_UPSTREAM;
using remote::STREAM_TYPE_VIDEO;

// These texts are matched as substrings of the transport's log lines. If the wording changes
// there, it must change here as well, or the checks that a line is absent would pass without
// testing anything.
constexpr char kAttemptLine[] = "reconnectLoop(";
constexpr char kAttemptText[] = "Starting reconnection attempt no. ";
constexpr char kLoopCompleted[] = "Reconnect loop completed.";
constexpr char kCertificateLine[] = "Server's certificate verification failed. Reconnects will not be attempted.";

// One attempt to the next, and a report to the attempt after it, are a second
// apart; the upper bound only allows for a loaded machine.
constexpr auto kIntervalFloor = 990ms;
constexpr auto kIntervalCeiling = 4s;
// The median of several intervals stays close to one second however loaded
// the machine; this is halfway to twice the interval.
constexpr auto kMedianIntervalCeiling = 1500ms;

// Takes the times from the captured log lines, since a test has no other sign of when an attempt
// starts. They come in log order, so neighbours can be subtracted.
std::vector<SteadyClock::time_point> attemptTimes(const LogCapture& log) {
  std::vector<SteadyClock::time_point> times;
  for (const LogLine& line : log.matching(kAttemptText)) times.push_back(line.at);
  return times;
}

// Kind, code and reason must all match in the same close frame; matches spread over different
// frames do not count.
bool hasCloseFrame(const ClientEvents& e, bool isAppError, uint64_t code, const std::string& reason) {
  return std::any_of(e.closeFrames.begin(), e.closeFrames.end(), [&](const CloseFrame& f) {
    return f.isAppError == isAppError && f.code == code && f.reason == reason;
  });
}

TEST(ClientTransportBeforeConnect, SendsNothingAndOffersNoDatagramRoom) {
  Tls tls;
  auto metrics = std::make_shared<RecordingClientMetrics>();
  QuicTransportClient client(metrics, tls.clientBuilder(tls.trustDir));
  EXPECT_FALSE(client.send(upstream(1)));
  EXPECT_FALSE(client.sendUnreliably(upstream(2)));
  EXPECT_EQ(client.getMaxUnreliableMsgSize(), 0u);
  // Support for datagrams is reported even now, while the room for one is still 0; a caller has to
  // look at the size before sending.
  EXPECT_TRUE(client.hasUnreliableSupport());
  EXPECT_FALSE(client.isConnected());
  EXPECT_FALSE(client.isAttemptingConnect());
  // Disconnecting a transport that was never connected is no error.
  EXPECT_TRUE(client.disconnect());
  EXPECT_TRUE(metrics->snapshot().upstreamMessagesSent.empty());
}

TEST_F(ClientTransportTest, WithoutATlsContextConnectFailsAndTheNextOneTriesAgain) {
  startServer();
  auto builder = tls.clientBuilder(tls.trustDir);
  // A certificate path that does not exist makes building the TLS context fail, and with it the
  // creation of the engine.
  builder->setCertLocation((tls.dir.path() / "missing.crt").string());
  // The test keeps its own pointer to the builder, so the setting can be changed after the client
  // has been made.
  client = std::make_unique<QuicTransportClient>(metrics, std::shared_ptr<remote::SslContextBuilder>(builder));
  EXPECT_FALSE(client->connect(serverAddress(), app));
  EXPECT_TRUE(log.contains(kLogError, "Failed to create QUIC engine. Can't establish the connection."));
  // A connect that returns false must leave no attempt behind, or the later one could be taken for
  // a repeat.
  EXPECT_FALSE(client->isAttemptingConnect());
  EXPECT_EQ(client->getMaxUnreliableMsgSize(), 0u);
  EXPECT_FALSE(client->send(upstream(1)));
  EXPECT_TRUE(client->disconnect());

  builder->setCertLocation("");
  connectClient();
  EXPECT_TRUE(client->isConnected());
}

TEST_F(ClientTransportTest, ConnectReturnsBeforeTheConnectionIsUp) {
  startServer();
  makeClient(tls.trustDir);
  // onConnected stops at the storage, before the transport counts as up.
  metrics->gatedStorage.gate.arm();
  // True means only that the attempt has started; the outcome comes later through the delegate.
  ASSERT_TRUE(client->connect(serverAddress(), app));
  EXPECT_TRUE(client->isAttemptingConnect());
  EXPECT_FALSE(client->isConnected());
  // From here the handshake is done but the transport is stopped inside its own onConnected. Both
  // flags must still show an attempt, and the application must not have been told.
  ASSERT_TRUE(metrics->gatedStorage.gate.waitHeld());
  EXPECT_TRUE(client->isAttemptingConnect());
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(app->snapshot().connected, 0);

  metrics->gatedStorage.gate.open();
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 1; }));
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(client->isAttemptingConnect());
  // Cleared once for the connection, not again when the gate opens.
  EXPECT_EQ(metrics->gatedStorage.clearCount(), 1);
  // Path-MTU discovery raises the datagram room to the engine's limit.
  EXPECT_TRUE(eventually([&] { return client->getMaxUnreliableMsgSize() == remote::QuicEngine::kDefaultDatagramLimitBytes; }));
}

TEST_F(ClientTransportTest, DisconnectReportsInsideTheCallAndConnectReusesTheEngine) {
  connectClient();

  EXPECT_TRUE(client->disconnect());
  // Read without waiting, as the report must have been made before disconnect returned. False
  // marks an ordinary loss, in contrast to a certificate failure.
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  EXPECT_FALSE(client->isConnected());
  EXPECT_FALSE(client->isAttemptingConnect());
  EXPECT_FALSE(client->send(upstream(1)));
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  // Disconnected already: nothing more to report.
  EXPECT_TRUE(client->disconnect());
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});

  // The engine keeps its first address; this one is never used.
  ASSERT_TRUE(client->connect("192.0.2.1:9", app));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 2; }));
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.connected == 2; }));
  // The metrics storage starts again at each connection.
  EXPECT_EQ(metrics->gatedStorage.clearCount(), 2);
  // Shows that the reused engine really carries data again and does not just report a connection.
  ASSERT_TRUE(client->send(upstream(5)));
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return upstreamFrames(e.received[0]).size() == 1; }));
  EXPECT_EQ(server->streamMessages()[0].message_id(), 5u);
}

TEST_F(ClientTransportTest, CarriesMessagesBothWaysOnStreamsAndDatagrams) {
  connectClient();

  ASSERT_TRUE(client->send(upstream(11)));
  ASSERT_TRUE(client->sendUnreliably(upstream(12)));
  // Stream and datagram travel independently, so the wait covers both before either is examined.
  ASSERT_TRUE(server->events.waitFor([&](auto& e) { return e.datagrams.size() == 1 && !e.received[0].empty(); }));
  ASSERT_EQ(server->streamMessages().size(), 1u);
  EXPECT_EQ(server->streamMessages()[0].message_id(), 11u);
  ASSERT_EQ(server->datagramMessages().size(), 1u);
  EXPECT_EQ(server->datagramMessages()[0].message_id(), 12u);

  server->send(frameOf(audio(21)), STREAM_TYPE_DOWNSTREAM);
  // 300000 bytes span many packets, so the client has to put the frame together from several
  // chunks.
  server->send(frameOf(video(22, 300000)), STREAM_TYPE_VIDEO);
  server->sendDatagram(frameOf(audio(23)));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 3; }));
  std::vector<uint64_t> received;
  for (const DownstreamMessage& m : app->snapshot().messages) {
    // Video is identified by its rendered frame id and audio by its frame number, so that one list
    // can hold both kinds.
    received.push_back(m.has_video() ? m.video().metadata().rendered_frame_id() : m.audio().frame_number());
    if (m.has_video()) {
      EXPECT_EQ(m.video().SerializeAsString(), video(22, 300000).video().SerializeAsString());
    }
  }
  // The two streams and the datagram have no order among each other; only the set of ids is
  // certain.
  std::sort(received.begin(), received.end());
  EXPECT_EQ(received, (std::vector<uint64_t>{21, 22, 23}));
}

TEST_F(ClientTransportTest, DatagramLimitCountsTheFrameHeader) {
  connectClient();
  // The whole limit once path-MTU discovery has raised the packet size.
  ASSERT_TRUE(eventually([&] { return client->getMaxUnreliableMsgSize() == 1200u; }));
  const uint32_t limit = client->getMaxUnreliableMsgSize();
  // One byte too many is refused by the call itself, and the log names both the size and the
  // limit.
  EXPECT_FALSE(client->sendUnreliably(upstreamOfFrameSize(31, limit + 1)));
  EXPECT_TRUE(log.contains(kLogError, "sendUnreliably("));
  EXPECT_TRUE(log.contains(kLogError, "): Message too big (" + std::to_string(limit + 1) +
                                          " bytes) to send unreliably. Limit: " + std::to_string(limit) + " bytes."));

  const UpstreamMessage largest = upstreamOfFrameSize(32, limit);
  // The limit covers the 4-byte length too: with 1200 bytes of room the message itself may take
  // 1196.
  ASSERT_EQ(frameOf(largest).size(), limit);
  ASSERT_TRUE(client->sendUnreliably(largest));
  // Exactly one datagram: the oversized message sent before it must not have reached the server.
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.datagrams.size() == 1; }));
  ASSERT_EQ(server->datagramMessages().size(), 1u);
  EXPECT_EQ(server->datagramMessages()[0].SerializeAsString(), largest.SerializeAsString());
}

TEST_F(ClientTransportTest, DropsFramesThatDoNotParseAndDeliversTheNext) {
  connectClient();
  // A payload that is no message: a tag whose varint never ends.
  const std::string garbage = std::string("\x03\x00\x00\x00\xff\xff\xff", 7);
  // The garbage has a correct length of 3, so only its parsing fails. The reader still knows where
  // the next frame starts, and 41 gets through on the same stream.
  server->send(garbage + frameOf(audio(41)), STREAM_TYPE_DOWNSTREAM);
  server->sendDatagram(garbage);
  server->sendDatagram(frameOf(audio(42)));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 2; }));
  // Sent only after 41 and 42 have arrived, so 43 is certain to be the last.
  server->send(frameOf(audio(43)), STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 3; }));
  const auto messages = app->snapshot().messages;
  std::vector<uint64_t> frames;
  for (const auto& m : messages) frames.push_back(m.audio().frame_number());
  // Only the first two are sorted, as 41 came on a stream and 42 in a datagram. The place of 43 is
  // part of the check.
  std::sort(frames.begin(), frames.begin() + 2);
  EXPECT_EQ(frames, (std::vector<uint64_t>{41, 42, 43}));
}

// A frame's bytes do not bound what its parse holds: an empty record is two
// bytes on the wire.
TEST_F(ClientTransportTest, RefusesAFrameThatWouldParseIntoTooManyObjectsAndDeliversTheNext) {
  connectClient();
  DownstreamMessage atBound = audio(62);
  // The audio message and the records: the bound exactly.
  for (size_t i = 1; i < kMaxParsedObjects; ++i) atBound.add_host_frame_metrics();
  // A copy with one more record, so the refused and the accepted frame differ by a single object
  // on either side of the bound.
  DownstreamMessage overBound = atBound;
  overBound.mutable_audio()->set_frame_number(61);
  overBound.add_host_frame_metrics();

  // All three go out in one write on one stream, so the refusal must skip exactly one frame, and
  // the order of the other two is fixed.
  server->send(frameOf(overBound) + frameOf(atBound) + frameOf(audio(63)), STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 2; }));
  const auto messages = app->snapshot().messages;
  EXPECT_EQ(messages[0].audio().frame_number(), 62u);
  // The bound less one, because the audio message counts as an object too.
  EXPECT_EQ(static_cast<size_t>(messages[0].host_frame_metrics_size()), kMaxParsedObjects - 1);
  EXPECT_EQ(messages[1].audio().frame_number(), 63u);
}

// One datagram to send, and whether the application should see a message for it.
struct ShortDatagramCase {
  const char* name;
  std::string bytes;
  bool delivered;  // as an empty message
};

class ClientTransportShortDatagrams : public ClientTransportTest,
                                      public ::testing::WithParamInterface<ShortDatagramCase> {};

TEST_P(ClientTransportShortDatagrams, DropsThoseWithoutAWholeHeader) {
  connectClient();
  const ShortDatagramCase& c = GetParam();
  server->sendDatagram(c.bytes);
  // A valid frame follows as a marker: once 51 is the last message received, the number of
  // messages tells whether the short datagram was delivered or dropped.
  server->sendDatagram(frameOf(audio(51)));
  const size_t expected = c.delivered ? 2 : 1;
  ASSERT_TRUE(app->waitFor([&](const ClientEvents& e) {
    return e.messages.size() == expected && e.messages.back().audio().frame_number() == 51;
  }));
  if (c.delivered) {
    EXPECT_EQ(app->snapshot().messages[0].ByteSizeLong(), 0u);
  }
  const std::string warning =
      "Incoming datagram not big enough. Buffer length: " + std::to_string(c.bytes.size()) + " bytes.";
  // The warning must appear for a dropped datagram and must be absent for a delivered one, so both
  // directions are checked in one line.
  EXPECT_EQ(log.contains(kLogWarn, "onDatagram(") && log.contains(kLogWarn, warning), !c.delivered);
}

// One to three bytes cannot hold the 4-byte header. In the last case the header announces 9 bytes
// but none follow, and the result is an empty message, not an error.
INSTANTIATE_TEST_SUITE_P(Sizes, ClientTransportShortDatagrams,
                         ::testing::Values(ShortDatagramCase{"One", std::string(1, '\x01'), false},
                                           ShortDatagramCase{"Two", std::string(2, '\x01'), false},
                                           ShortDatagramCase{"Three", std::string(3, '\x01'), false},
                                           // The header's value is not read: the datagram's length counts.
                                           ShortDatagramCase{"HeaderOnly", std::string("\x09\x00\x00\x00", 4), true}),
                         [](const ::testing::TestParamInfo<ShortDatagramCase>& info) { return info.param.name; });

TEST_F(ClientTransportTest, ReportsUpstreamMessageSentOnlyWithoutMetricsRecords) {
  connectClient();
  // Each queue reports in order, so once the second of each pair is
  // reported, the batch before it has been too.
  ASSERT_TRUE(client->send(upstream(61, 2)));
  ASSERT_TRUE(client->send(upstream(62)));
  ASSERT_TRUE(client->sendUnreliably(upstream(63, 1)));
  ASSERT_TRUE(client->sendUnreliably(upstream(64)));
  ASSERT_TRUE(metrics->waitFor([](const ClientMetricsEvents& e) { return e.upstreamMessagesSent.size() == 2; }));
  std::vector<uint32_t> sent = metrics->snapshot().upstreamMessagesSent;
  // One report comes from the stream queue and the other from the datagram queue, in no fixed
  // order.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<uint32_t>{62, 64}));
  // Nothing is left pending, so the messages that were not reported have been forgotten as well.
  EXPECT_EQ(QuicTransportClientPeer::pendingMessageCount(*client), 0u);

  // One report per message, however quickly the engine reports it.
  for (uint32_t id = 100; id < 200; ++id) {
    // Odd ids go on the stream and even ones as datagrams, and each is reported before the next is
    // sent. A report that overtakes the bookkeeping of its own send would be lost and show up as a
    // time-out here.
    ASSERT_TRUE(id % 2 ? client->send(upstream(id)) : client->sendUnreliably(upstream(id)));
    ASSERT_TRUE(metrics->waitFor([&](const ClientMetricsEvents& e) { return !e.upstreamMessagesSent.empty() && e.upstreamMessagesSent.back() == id; }));
  }
  // The 2 from the first part and one for each of the 100 ids; a duplicate report would raise the
  // count.
  EXPECT_EQ(metrics->snapshot().upstreamMessagesSent.size(), 102u);
  EXPECT_EQ(QuicTransportClientPeer::pendingMessageCount(*client), 0u);
}

TEST_F(ClientTransportTest, ForgetsDatagramsThatTheFullQueueDropped) {
  connectClient();
  // With the engine's thread held, nothing leaves the queue, so the number of waiting datagrams
  // depends only on the sends below.
  holdClientEngine();
  // Eight wait at most: the first twelve are dropped and never reported.
  for (uint32_t id = 1; id <= 20; ++id) ASSERT_TRUE(client->sendUnreliably(upstream(id)));
  metrics->receiveGate.open();
  ASSERT_TRUE(metrics->waitFor([](const ClientMetricsEvents& e) {
    return !e.upstreamMessagesSent.empty() && e.upstreamMessagesSent.back() == 20;
  }));
  // Of 20 messages the newest 8 remain, 13 to 20, in the order they were sent. Each send returned
  // true, even for the 12 dropped later.
  EXPECT_EQ(metrics->snapshot().upstreamMessagesSent, (std::vector<uint32_t>{13, 14, 15, 16, 17, 18, 19, 20}));
  // The dropped ones will never be reported, so their entries must go when they are dropped;
  // otherwise they would pile up for as long as the client lives.
  EXPECT_EQ(QuicTransportClientPeer::pendingMessageCount(*client), 0u);
}

TEST_F(ClientTransportTest, ADisconnectionForgetsTheMessagesThatItsQueuesHeld) {
  connectClient();
  // The server stops reading: the upstream stream runs out of flow-control
  // credit after a few of these, and the rest wait in the client's queue.
  server->events.messageGate.arm();
  const UpstreamMessage large = upstreamOfFrameSize(1, 2u << 20);
  int accepted = 0;
  for (int i = 0; i < 12; ++i) accepted += client->send(large) ? 1 : 0;
  ASSERT_TRUE(server->events.messageGate.waitHeld());
  EXPECT_GE(accepted, 8);
  ASSERT_GT(QuicTransportClientPeer::pendingMessageCount(*client), 0u);

  // Their ids are never handed out again: kept, they would pile up.
  EXPECT_TRUE(client->disconnect());
  EXPECT_EQ(QuicTransportClientPeer::pendingMessageCount(*client), 0u);
}

// A missing report is recorded as a test failure and an empty one is returned, so the caller's
// remaining checks still run.
ClientMetricsEvents::VideoReceived videoReportOf(const ClientMetricsEvents& e, uint64_t frameId) {
  for (const auto& report : e.videoReceived) {
    if (report.renderedFrameId == frameId) return report;
  }
  ADD_FAILURE() << "no VideoReceiveEnd for frame " << frameId;
  return {};
}

// The quiet counterpart of videoReportOf, for use in wait conditions where a report that has not
// come yet is no failure.
bool hasVideoReport(const ClientMetricsEvents& e, uint64_t frameId) {
  return std::any_of(e.videoReceived.begin(), e.videoReceived.end(),
                     [&](const auto& report) { return report.renderedFrameId == frameId; });
}

TEST_F(ClientTransportTest, ReportsVideoReceiveEndWithHeaderTimeOnStreamsAndParseTimeForDatagrams) {
  connectClient();

  // The header and a first part of frame 71; the rest follows only once the
  // client has taken the header in. To see that, a marker frame on another
  // stream parks the client's engine thread in its report, where its
  // reassembly state can be read; markers go until one finds the header.
  const std::string frame = frameOf(video(71, 5000, (uint64_t{7} << 32) | 72));
  // The 4 header bytes and 96 bytes of the message: enough to start the frame's clock, far too few
  // to deliver it.
  server->send(frame.substr(0, 100), STREAM_TYPE_VIDEO);
  SteadyClock::time_point headerSeen;
  for (uint64_t marker = 1000;; ++marker) {
    // Gives up after 200 markers, so a header that never arrives fails the test and does not loop
    // for good.
    ASSERT_LT(marker, 1000u + 200u);
    Gate& gate = metrics->gateFor(marker);
    // Armed before the marker is sent, or its report could slip past the gate.
    gate.arm();
    server->send(frameOf(video(marker, 8)), STREAM_TYPE_DOWNSTREAM);
    ASSERT_TRUE(gate.waitHeld());
    const bool headerTaken = QuicTransportClientPeer::expectedFrameSize(*client, 8) != 0;
    // Taken while the engine's thread is still parked. If the header has been read by now, its
    // time must be earlier than this one.
    headerSeen = SteadyClock::now();
    // Must come before the break, or the engine's thread would stay parked and the rest of frame
    // 71 would never be read.
    gate.open();
    if (headerTaken) break;
  }
  server->send(frame.substr(100), STREAM_TYPE_VIDEO);
  // Audio on the same stream, used at the end to show that a message without video makes no
  // report.
  server->send(frameOf(audio(80)), STREAM_TYPE_VIDEO);
  ASSERT_TRUE(metrics->waitFor([](const ClientMetricsEvents& e) { return hasVideoReport(e, 71); }));
  const auto onStream = videoReportOf(metrics->snapshot(), 71);
  EXPECT_EQ(onStream.videoSize, 5000u);
  EXPECT_EQ(onStream.upstreamMessageId, 72u);  // narrowed to 32 bits
  // Parsed only after the rest was sent, it still carries its header's time.
  EXPECT_LT(onStream.receiveStart, headerSeen);

  const auto beforeDatagram = SteadyClock::now();
  server->sendDatagram(frameOf(video(73, 100, 74)));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) {
    return std::any_of(e.messages.begin(), e.messages.end(),
                       [](const DownstreamMessage& m) { return m.video().metadata().rendered_frame_id() == 73; });
  }));
  const auto afterDelivery = SteadyClock::now();
  // Read without another wait: the report must already be there when the application has the
  // message.
  const auto asDatagram = videoReportOf(metrics->snapshot(), 73);
  EXPECT_EQ(asDatagram.videoSize, 100u);
  EXPECT_EQ(asDatagram.upstreamMessageId, 74u);
  // A datagram arrives whole, so its start can only lie between sending and delivery.
  EXPECT_GT(asDatagram.receiveStart, beforeDatagram);
  EXPECT_LT(asDatagram.receiveStart, afterDelivery);
  // A message without video reports nothing; it would report frame 0.
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) {
    return std::any_of(e.messages.begin(), e.messages.end(),
                       [](const DownstreamMessage& m) { return m.audio().frame_number() == 80; });
  }));
  for (const auto& report : metrics->snapshot().videoReceived) EXPECT_NE(report.renderedFrameId, 0u);
}

// Describes a metrics storage and what one connection should do with it: how often it is cleared
// and whether an error is logged.
struct StorageCase {
  const char* name;
  bool hasStorage;
  bool clearResult;
  int clears;
  bool errorLine;
};

class ClientTransportStorage : public ClientTransportTest, public ::testing::WithParamInterface<StorageCase> {};

TEST_P(ClientTransportStorage, ClearsItAtConnectionAndGoesOnWhenThatFails) {
  const StorageCase& c = GetParam();
  // Both settings must be in place before connecting, as the storage is cleared while the
  // connection comes up.
  metrics->hasStorage = c.hasStorage;
  metrics->gatedStorage.setResult(c.clearResult);
  connectClient();
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(metrics->gatedStorage.clearCount(), c.clears);
  EXPECT_EQ(log.contains(kLogError, "onConnected("), c.errorLine);
  EXPECT_EQ(log.contains(kLogError, "Failed to clear metrics storage."), c.errorLine);
}

// Only a clear that fails logs an error. Having no storage is a normal case, with no clear and no
// error line, and all three cases end up connected.
INSTANTIATE_TEST_SUITE_P(Storage, ClientTransportStorage,
                         ::testing::Values(StorageCase{"Cleared", true, true, 1, false},
                                           StorageCase{"ClearFails", true, false, 1, true},
                                           StorageCase{"NoStorage", false, true, 0, false}),
                         [](const ::testing::TestParamInfo<StorageCase>& info) { return info.param.name; });

TEST_F(ClientTransportTest, ReconnectsASecondAfterTheServerWentAwayOnceItIsBack) {
  connectClient();
  // The port is kept because the client goes on trying the same address, so the new server has to
  // listen there.
  const uint16_t port = loseTheServer();
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  EXPECT_FALSE(client->isConnected());

  ASSERT_TRUE(log.waitFor(std::string(kAttemptText) + "1"));
  // The pause is measured from the moment the application was told of the loss to the first
  // attempt's log line.
  const auto sinceLoss = log.matching(std::string(kAttemptText) + "1")[0].at - app->snapshot().disconnectTimes[0];
  EXPECT_GE(sinceLoss, kIntervalFloor);
  EXPECT_LT(sinceLoss, kIntervalCeiling);
  EXPECT_TRUE(log.contains(kLogDebug, kAttemptLine));

  startServer(port);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 2; }));
  // onConnected waits for the loop to end.
  EXPECT_TRUE(log.contains(kLogDebug, kLoopCompleted));
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(client->isAttemptingConnect());
  // Attempts follow each other a second after the previous one was reported.
  const auto attempts = attemptTimes(log);
  // How many attempts fail before the server is back depends on the machine, so the gaps are
  // checked and not the count.
  for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i] - attempts[i - 1], kIntervalFloor);
  EXPECT_EQ(app->snapshot().connected, 2);
  // Still the single report of the loss: attempts that fail while the server is away are not
  // reported as further disconnects.
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  EXPECT_EQ(metrics->gatedStorage.clearCount(), 2);

  ASSERT_TRUE(client->send(upstream(81)));
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return upstreamFrames(e.received[0]).size() == 1; }));
}

// A plain engine client that keeps the server busy.
class Occupant {
 public:
  Occupant(const Tls& tls, uint16_t port)
      : engine(QuicEngineIfc::Mode::Client, "127.0.0.1:" + std::to_string(port), &events,
               tls.clientBuilder(tls.trustDir)->build()) {
    EXPECT_TRUE(engine.start());
    EXPECT_TRUE(engine.connect());
    // The constructor returns only when the connection is up, so the server counts as busy for
    // whatever the test does next.
    EXPECT_TRUE(events.waitFor([](auto& e) { return e.connected == 1; }));
  }
  // Declared before the engine, which gets its address: it is built first and destroyed last, so
  // the engine's callbacks always have a live target.
  RecordingDelegate events;
  QuicEngine engine;
};

// A client that the host refuses, as it serves another one.
class ClientTransportRefused : public ClientTransportTest {
 protected:
  void SetUp() override {
    startServer();
    // The occupant has to be connected first; otherwise the client under test could take the place
    // itself.
    occupant = std::make_unique<Occupant>(tls, serverPort);
    makeClient(tls.trustDir);
    ASSERT_TRUE(client->connect(serverAddress(), app));
  }

  std::unique_ptr<Occupant> occupant;
};

TEST_F(ClientTransportRefused, RetriesEverySecondUntilTheHostIsFree) {
  // Two attempts are needed to measure both the first delay and the gap between attempts.
  ASSERT_TRUE(log.waitFor(kAttemptText, 2));
  const ClientEvents refused = app->snapshot();
  EXPECT_TRUE(hasCloseFrame(refused, true, 1, "Server connection in use"));
  // Refused attempts of a client that was never connected reach no
  // onDisconnected.
  EXPECT_TRUE(refused.disconnects.empty());
  EXPECT_EQ(refused.connected, 0);
  const auto attempts = attemptTimes(log);
  ASSERT_GE(attempts.size(), 2u);
  // The first wait runs from the refusal, not from the original connect call.
  EXPECT_GE(attempts[0] - refused.closeFrameTimes[0], kIntervalFloor);
  EXPECT_LT(attempts[0] - refused.closeFrameTimes[0], kIntervalCeiling);
  EXPECT_GE(attempts[1] - attempts[0], kIntervalFloor);
  EXPECT_LT(attempts[1] - attempts[0], kIntervalCeiling);

  occupant->engine.disconnect();
  // Waiting for the server to notice that the occupant has left makes sure that the next attempt
  // finds a free place.
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 1; }));
  EXPECT_TRUE(client->isConnected());
  // The refusals stay hidden to the end: the application sees one connection and never a loss.
  EXPECT_TRUE(app->snapshot().disconnects.empty());
  EXPECT_TRUE(log.contains(kLogDebug, kLoopCompleted));
}

TEST_F(ClientTransportRefused, PausingEndsTheLoopAndResumingStartsANewOne) {
  ASSERT_TRUE(log.waitFor(std::string(kAttemptText) + "1"));
  client->pauseReconnect(true);
  // It ends once the attempt in flight has been refused.
  ASSERT_TRUE(log.waitFor(kLoopCompleted));
  // Counted only after the loop has ended, so no late attempt can change the number.
  const size_t attemptsWhilePaused = log.count(kAttemptText);

  client->pauseReconnect(false);
  // A new loop counts from 1 again.
  ASSERT_TRUE(log.waitFor(std::string(kAttemptText) + "1", 2));
  // The old loop has ended, so any further attempt must come from the resumed one.
  EXPECT_GT(log.count(kAttemptText), attemptsWhilePaused);
  occupant->engine.disconnect();
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 1; }));
  EXPECT_TRUE(app->snapshot().disconnects.empty());
  // One completion for each of the two loops, so neither was left running.
  EXPECT_EQ(log.count(kLoopCompleted), 2u);
}

// A bound UDP port whose socket never reads: a server that never answers.
class SilentPort {
 public:
  SilentPort() {
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  ~SilentPort() { release(); }
  // A copy would hold the same descriptor and close it a second time.
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  // Can be called early by a test and again by the destructor: the -1 makes the second call do
  // nothing.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  uint16_t port = 0;
};

TEST_F(ClientTransportTest, AFirstConnectToAServerThatNeverAnswersKeepsTryingUntilItIsUp) {
  // A bound socket swallows the packets without a reply. At a closed port the kernel would answer
  // with an error, and the attempt could end in another way than by its time-out.
  SilentPort silent;
  serverPort = silent.port;
  makeClient(tls.trustDir);
  ASSERT_TRUE(client->connect(serverAddress(), app));
  // The attempt ends at the engine's time-out, which tells no one; the loop
  // then tries again.
  ASSERT_TRUE(log.waitFor(std::string(kAttemptText) + "1"));
  // Between attempts the client still counts as trying, though it has never been connected and the
  // application has heard nothing.
  EXPECT_TRUE(client->isAttemptingConnect());
  EXPECT_FALSE(client->isConnected());
  EXPECT_TRUE(app->snapshot().disconnects.empty());
  EXPECT_EQ(app->snapshot().connected, 0);

  // The port must be free before the server can bind it.
  silent.release();
  startServer(serverPort);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 1; }));
  EXPECT_TRUE(client->isConnected());
  EXPECT_FALSE(client->isAttemptingConnect());
  EXPECT_TRUE(app->snapshot().disconnects.empty());
  // A message that arrives shows that the connection made by the loop is fully usable, not only
  // reported.
  ASSERT_TRUE(client->send(upstream(83)));
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return upstreamFrames(e.received[0]).size() == 1; }));
}

TEST_F(ClientTransportTest, DisconnectDuringAnAttemptThatNoServerAnswersEndsItAtOnceAndTellsNoOne) {
  SilentPort silent;
  serverPort = silent.port;
  makeClient(tls.trustDir);
  // The whole sequence runs under the guard, destruction included, so a disconnect that waits for
  // an answer from the silent server fails the test and does not block it.
  finishWithinHangGuard("disconnect during an unanswered attempt", [this] {
    ASSERT_TRUE(client->connect(serverAddress(), app));
    // Called straight after connect, while the attempt is still without an answer.
    client->disconnect();
    EXPECT_FALSE(client->isAttemptingConnect());
    client.reset();
  });
  EXPECT_TRUE(app->snapshot().disconnects.empty());
  // An attempt cut short by the caller must not start the reconnection loop.
  EXPECT_FALSE(log.contains(kAttemptText));
  // Only the test's own reference is left, so the destroyed client kept none in a thread or a
  // callback.
  EXPECT_EQ(app.use_count(), 1);
}

TEST_F(ClientTransportTest, ALoopResumedDuringAnAttemptWaitsForItsReport) {
  startServer();
  makeClient(tls.trustDir);
  // A loop that dropped the attempt would deadlock with its onConnected, and
  // the transport's destruction with them.
  finishWithinHangGuard("a loop resumed during an attempt", [this] {
    // The attempt's connection is up, but its onConnected is held before
    // the transport counts it: dropping the connection now would wait for
    // that onConnected, which waits for the loop.
    metrics->gatedStorage.gate.arm();
    ASSERT_TRUE(client->connect(serverAddress(), app));
    ASSERT_TRUE(metrics->gatedStorage.gate.waitHeld());
    // Resuming starts a loop even though nothing was paused, and here it meets an attempt that has
    // not reported yet.
    client->pauseReconnect(false);
    // Bounded wait for a line that must not come; a loop that drops the
    // attempt logs it a second after it started.
    EXPECT_FALSE(log.waitFor(kAttemptText, 1, std::chrono::seconds(3)));
    metrics->gatedStorage.gate.open();
    ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 1; }));
    // The loop did run and ended by itself when the connection was reported, without making an
    // attempt of its own.
    EXPECT_TRUE(log.contains(kLogDebug, kLoopCompleted));
    EXPECT_FALSE(log.contains(kAttemptText));
    EXPECT_TRUE(client->isConnected());
    EXPECT_TRUE(app->snapshot().disconnects.empty());
    // The server saw a single connection, so the first attempt was kept and not replaced by a
    // second.
    EXPECT_EQ(server->events.snapshot().connected, 1);
    client.reset();
  });
}

TEST_F(ClientTransportTest, CertificateFailureOnTheFirstConnectStartsNoLoop) {
  startServer();
  // This directory does not hold the root that signed the server's certificate, so the handshake
  // fails on the client's side.
  makeClient(tls.otherTrustDir);
  // Still true: the certificate is checked during the handshake, after connect has returned.
  ASSERT_TRUE(client->connect(serverAddress(), app));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return !e.disconnects.empty(); }));
  // True tells the application that the certificate was the cause, so that it can tell this from a
  // connection that may come back.
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{true});
  EXPECT_EQ(app->snapshot().connected, 0);
  ASSERT_TRUE(log.waitFor(kCertificateLine));
  EXPECT_TRUE(log.contains(kLogError, kCertificateLine));
  EXPECT_FALSE(client->isAttemptingConnect());
  // A loop would have been woken and joined by disconnect, and have said so.
  client->disconnect();
  EXPECT_FALSE(log.contains(kLoopCompleted));
  EXPECT_FALSE(log.contains(kAttemptText));
  // The disconnect call adds no second report, as the failed attempt was already over.
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{true});
}

// When a real client engine was asked to connect, and when the transport
// heard how each attempt went (connected or disconnected).
struct EngineCalls {
  std::vector<SteadyClock::time_point> connects;
  std::vector<SteadyClock::time_point> reports;
};

// A real client engine that notes EngineCalls. With `reportBeforeReturn`,
// its connect returns only once the transport has heard how the attempt
// went (connected, or the certificate refused), as a loaded machine may
// have it when the engine's threads run first.
class RelayedClientEngine : public QuicEngineIfc {
 public:
  RelayedClientEngine(const std::string& address, QuicEngineIfc::Delegate* transport,
                      std::unique_ptr<remote::SslContextExData> tls, bool reportBeforeReturn)
      : relay(transport, calls), engine(Mode::Client, address, &relay, std::move(tls)),
        reportBeforeReturn(reportBeforeReturn) {}

  bool start() override { return engine.start(); }
  void stop() override { engine.stop(); }
  bool connect() override {
    size_t before = 0;
    calls.record([&](EngineCalls& e) {
      e.connects.push_back(SteadyClock::now());
      before = e.reports.size();
    });
    if (!engine.connect()) return false;
    if (reportBeforeReturn) {
      EXPECT_TRUE(calls.waitFor([&](const EngineCalls& e) { return e.reports.size() > before; }));
    }
    return true;
  }
  void disconnect() override { engine.disconnect(); }
  bool send(std::string&& data, StreamType type, uint32_t& msgId) override {
    return engine.send(std::move(data), type, msgId);
  }
  bool sendDatagram(std::string&& data, uint32_t& msgId) override {
    return engine.sendDatagram(std::move(data), msgId);
  }
  bool restartStream(StreamType type) override { return engine.restartStream(type); }
  uint32_t getDatagramSizeLimit() const override { return engine.getDatagramSizeLimit(); }
  float congestionRatio() const override { return engine.congestionRatio(); }
  uint64_t packetsLost() const override { return engine.packetsLost(); }
  uint64_t congestionWindow() const override { return engine.congestionWindow(); }
  void closeConnection(uint64_t code, const std::string& reason) override { engine.closeConnection(code, reason); }
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override {
    engine.onCloseFrameReceived(isAppError, code, std::move(reason));
  }
  void onNewStream(uint64_t streamId, StreamType type) override { engine.onNewStream(streamId, type); }
  bool insideCallback() const override { return engine.insideCallback(); }
  void stopAfterCallback(std::shared_ptr<QuicEngineIfc> self) override { engine.stopAfterCallback(std::move(self)); }

  EventLog<EngineCalls> calls;  // outlives the engine, which may report until it stops

 private:
  // Passes every callback on to the transport and notes the reports of an
  // attempt once the transport has taken them.
  class Relay : public QuicEngineIfc::Delegate {
   public:
    Relay(QuicEngineIfc::Delegate* transport, EventLog<EngineCalls>& calls) : transport(transport), calls(calls) {}
    void onConnected() override {
      transport->onConnected();
      noteReport();
    }
    void onMessage(uint32_t streamId, void* data, size_t length) override {
      transport->onMessage(streamId, data, length);
    }
    void onMessageSent(uint32_t msgId) override { transport->onMessageSent(msgId); }
    void onDatagram(void* data, size_t length) override { transport->onDatagram(data, length); }
    void onDisconnected(bool certificateVerificationFailed) override {
      transport->onDisconnected(certificateVerificationFailed);
      noteReport();
    }
    void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override {
      transport->onCloseFrameReceived(isAppError, code, std::move(reason));
    }
    void onStreamClosed(uint32_t streamId) override { transport->onStreamClosed(streamId); }

   private:
    void noteReport() {
      calls.record([](EngineCalls& e) { e.reports.push_back(SteadyClock::now()); });
    }

    QuicEngineIfc::Delegate* transport;
    EventLog<EngineCalls>& calls;
  };

  Relay relay;
  QuicEngine engine;
  const bool reportBeforeReturn;
};

class RelayedClientEngineFactory : public remote::QuicEngineFactory {
 public:
  RelayedClientEngineFactory(std::shared_ptr<remote::SslContextBuilder> builder, bool reportBeforeReturn)
      : QuicEngineFactory(std::shared_ptr<remote::SslContextBuilder>(builder)),
        builder(std::move(builder)),
        reportBeforeReturn(reportBeforeReturn) {}
  std::unique_ptr<QuicEngineIfc> createClientEngine(const std::string& address,
                                                    QuicEngineIfc::Delegate* delegate) override {
    auto made = std::make_unique<RelayedClientEngine>(address, delegate, builder->build(), reportBeforeReturn);
    latest = made.get();
    return made;
  }

  // The engine made last; valid while the transport holds it.
  RelayedClientEngine* latest = nullptr;

 private:
  std::shared_ptr<remote::SslContextBuilder> builder;
  const bool reportBeforeReturn;
};

struct EarlyReportCase {
  const char* name;
  bool serverTrusted;
  std::vector<bool> disconnects;  // what the delegate heard
};

void PrintTo(const EarlyReportCase& c, std::ostream* out) { *out << c.name; }

class ClientTransportEarlyReport : public ClientTransportTest, public ::testing::WithParamInterface<EarlyReportCase> {};

TEST_P(ClientTransportEarlyReport, AReportThatComesBeforeConnectReturnsStands) {
  const EarlyReportCase& c = GetParam();
  startServer();
  client = std::make_unique<QuicTransportClient>(
      metrics, std::make_unique<RelayedClientEngineFactory>(
                   tls.clientBuilder(c.serverTrusted ? tls.trustDir : tls.otherTrustDir), true));
  ASSERT_TRUE(client->connect(serverAddress(), app));
  // No attempt is in flight: it has come up, or it failed for good.
  EXPECT_FALSE(client->isAttemptingConnect());
  EXPECT_EQ(client->isConnected(), c.serverTrusted);
  EXPECT_EQ(app->snapshot().connected, c.serverTrusted ? 1 : 0);
  EXPECT_EQ(app->snapshot().disconnects, c.disconnects);
}

INSTANTIATE_TEST_SUITE_P(Reports, ClientTransportEarlyReport,
                         ::testing::Values(EarlyReportCase{"Connected", true, {}},
                                           EarlyReportCase{"CertificateRefused", false, {true}}),
                         [](const ::testing::TestParamInfo<EarlyReportCase>& info) { return info.param.name; });

// From the report of a refused attempt to the next attempt, measured where
// the transport meets its engine.
TEST_F(ClientTransportTest, EachAttemptFollowsTheReportOfThePreviousOneASecondLater) {
  startServer();
  Occupant occupant(tls, serverPort);
  auto factory = std::make_unique<RelayedClientEngineFactory>(tls.clientBuilder(tls.trustDir), false);
  RelayedClientEngineFactory* engines = factory.get();
  client = std::make_unique<QuicTransportClient>(metrics, std::move(factory));
  ASSERT_TRUE(client->connect(serverAddress(), app));
  constexpr size_t kIntervals = 5;
  ASSERT_TRUE(engines->latest->calls.waitFor([](const EngineCalls& e) { return e.connects.size() > kIntervals; }));

  const EngineCalls calls = engines->latest->calls.snapshot();
  ASSERT_GE(calls.reports.size(), kIntervals);
  std::vector<SteadyClock::duration> intervals;
  for (size_t k = 0; k < kIntervals; ++k) {
    ASSERT_LT(calls.reports[k], calls.connects[k + 1]);
    intervals.push_back(calls.connects[k + 1] - calls.reports[k]);
  }
  const auto middle = intervals.begin() + kIntervals / 2;
  std::nth_element(intervals.begin(), middle, intervals.end());
  const auto seconds = [](SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_GE(seconds(*middle), seconds(kIntervalFloor));
  EXPECT_LT(seconds(*middle), seconds(kMedianIntervalCeiling));
  client.reset();
}

TEST_F(ClientTransportTest, ResumingAfterACertificateFailureTriesAgain) {
  startServer();
  makeClient(tls.otherTrustDir);
  ASSERT_TRUE(client->connect(serverAddress(), app));
  ASSERT_TRUE(log.waitFor(kCertificateLine));
  // An explicit resume overrides the stop that the certificate failure caused; without it the
  // client would stay idle.
  client->pauseReconnect(false);
  ASSERT_TRUE(log.waitFor(std::string(kAttemptText) + "1"));
  ASSERT_TRUE(log.waitFor(kLoopCompleted));
  // One report for the first connect and one for the resumed attempt, both naming the certificate.
  EXPECT_EQ(app->snapshot().disconnects, (std::vector<bool>{true, true}));
  // The second failure ends the new loop after a single attempt, so a wrong certificate is not
  // tried again every second.
  EXPECT_EQ(log.count(kAttemptText), 1u);
}

TEST_F(ClientTransportTest, CertificateFailureDuringReconnectionEndsTheLoop) {
  connectClient();
  // Here the loop is started by an ordinary loss, so the failure has to stop a loop that is
  // already running.
  const uint16_t port = loseTheServer();
  ASSERT_TRUE(log.waitFor(std::string(kAttemptText) + "1"));

  // The server comes back with a certificate that the client does not trust.
  TestPki otherPki("Impostor Root", "Impostor Intermediate");
  // The files go into the test's own directory under another base name, so they do not overwrite
  // the first server's.
  const auto files = otherPki.issueLeaf(std::string("localhost")).writeFiles(tls.dir.path().string(), "impostor");
  auto impostor = std::make_shared<remote::SslContextBuilder>();
  impostor->setCertLocation(files.certPath).setPrivateKeyLocation(files.keyPath).setPKeyProvider(tls.provider);
  // Same port as before, so the running loop finds this server at its next attempt.
  startServerWith(impostor, port);

  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.disconnects.size() == 2; }));
  // First the ordinary loss, then the certificate failure: the flag differs, and the order shows
  // which event caused which report.
  EXPECT_EQ(app->snapshot().disconnects, (std::vector<bool>{false, true}));
  ASSERT_TRUE(log.waitFor(kLoopCompleted));
  ASSERT_TRUE(log.waitFor(kCertificateLine));
  EXPECT_TRUE(log.contains(kLogError, kCertificateLine));
  EXPECT_FALSE(client->isAttemptingConnect());
  EXPECT_FALSE(client->isConnected());
  // Taken after the loop has completed, to compare with the count after disconnect, which must
  // start nothing new.
  const size_t attempts = log.count(kAttemptText);
  client->disconnect();
  EXPECT_EQ(log.count(kAttemptText), attempts);
  EXPECT_EQ(log.count(kLoopCompleted), 1u);
  // The client broke off the handshake, so the server never counted a connection.
  EXPECT_EQ(server->events.snapshot().connected, 0);
}

// Linux keeps one directory here for each live thread of the process, so it vanishes when the
// thread has ended. This works from outside, without a handle to the thread.
bool taskAlive(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

// Adds up the CPU time of all threads in the process, so a spinning thread shows up whichever one
// it is.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Leaves video frame 92 in the message queue of a disconnected client: it
// arrives after disconnect has stopped the message-processing thread and
// before it closes the connection.
class ClientTransportQueuedAtDisconnect : public ClientTransportTest {
 protected:
  void SetUp() override {
    connectClient();
    // This first message is needed only to learn which thread calls the delegate; its id is read
    // below.
    server->send(frameOf(audio(91)), STREAM_TYPE_DOWNSTREAM);
    ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 1; }));
    const pid_t processingThread = app->processingTid;
    ASSERT_NE(processingThread, 0);

    // Holds the engine's thread in the metrics report for frame 92, before the frame gets into the
    // queue.
    metrics->receiveGate.arm();
    server->send(frameOf(video(92, 64)), STREAM_TYPE_VIDEO);
    ASSERT_TRUE(metrics->receiveGate.waitHeld());
    // disconnect stops the processing thread, then waits for the engine
    // lock that the held engine thread keeps.
    auto disconnecting = std::async(std::launch::async, [this] { client->disconnect(); });
    // Once the processing thread is gone, nothing can take frame 92 out again. Opening the gate
    // earlier could let it be delivered and leave the queue empty.
    ASSERT_TRUE(eventually([&] { return !taskAlive(processingThread); }));
    // Lets the engine's thread queue the frame and give up the lock, so the waiting disconnect can
    // finish.
    metrics->receiveGate.open();
    finishWithinHangGuard("disconnect behind a held engine thread", [&] { disconnecting.get(); });
    EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
    // Still only message 91: frame 92 was neither delivered during the disconnect nor handed over
    // late.
    EXPECT_EQ(app->snapshot().messages.size(), 1u);
    ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  }

  // Expects frame 92 as the second message, after 91 from the set-up. It is checked by id, since a
  // fresh message could also bring the count to two.
  void expectTheQueuedMessageDelivered() {
    ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 2; }));
    const DownstreamMessage late = app->snapshot().messages[1];
    ASSERT_TRUE(late.has_video());
    EXPECT_EQ(late.video().metadata().rendered_frame_id(), 92u);
  }
};

TEST_F(ClientTransportQueuedAtDisconnect, ReachesTheDelegateAfterTheNextConnect) {
  ASSERT_TRUE(client->connect(serverAddress(), app));
  // Checked before the connection is awaited, as the queue is served by the client's own thread
  // and does not need the server.
  expectTheQueuedMessageDelivered();
  EXPECT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 2; }));
}

TEST_F(ClientTransportQueuedAtDisconnect, WaitsWithoutSpinningWhileNoDelegateLives) {
  ASSERT_TRUE(client->connect(serverAddress(), nullptr));
  // Without a delegate there is no application event to wait for, so the server and the client's
  // own state are asked instead.
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.connected == 2; }));
  ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
  // A measuring window, not a synchronisation: a thread that spun on the
  // queued message would take about all of it.
  const auto wallStart = SteadyClock::now();
  const double cpuStart = processCpuSeconds();
  std::this_thread::sleep_for(300ms);
  const double cpu = processCpuSeconds() - cpuStart;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - wallStart).count();
  // In a window of 300 ms, a thread that spins would use about 300 ms of CPU time; the check fails
  // from 150 ms on.
  EXPECT_LT(cpu, 0.5 * wall);

  // The message has to outlast this second disconnect as well, and then reach the delegate given
  // to the next connect.
  client->disconnect();
  ASSERT_TRUE(client->connect(serverAddress(), app));
  expectTheQueuedMessageDelivered();
}

TEST_F(ClientTransportTest, DisconnectHandsOverNoFurtherMessageOnceTheDelegateReturns) {
  connectClient();
  // Stops the processing thread inside the delegate, so the messages behind it can only queue up.
  app->messageGate.arm();
  server->send(frameOf(audio(1)), STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(app->messageGate.waitHeld());
  // A backlog behind a slow delegate: were it drained first, disconnect
  // would wait for as long as the server keeps it growing.
  server->send(frameOf(audio(2)), STREAM_TYPE_DOWNSTREAM);
  server->send(frameOf(audio(3)), STREAM_TYPE_DOWNSTREAM);
  // Two and not three, as message 1 has left the queue and is in the delegate's hands.
  ASSERT_TRUE(eventually([&] { return QuicTransportClientPeer::queuedMessageCount(*client) == 2; }));

  // Runs on its own thread because disconnect has to wait for the held delegate, which only this
  // test can let go.
  auto disconnecting = std::async(std::launch::async, [this] { client->disconnect(); });
  // The stop must be set before the gate opens; otherwise the thread could rightly hand over
  // message 2 first and the count below would vary.
  ASSERT_TRUE(eventually([&] { return QuicTransportClientPeer::processingStopped(*client); }));
  app->messageGate.open();
  finishWithinHangGuard("disconnect behind a held delegate", [&] { disconnecting.get(); });
  EXPECT_EQ(app->snapshot().messages.size(), 1u);
  // The two messages are kept, neither delivered nor thrown away.
  EXPECT_EQ(QuicTransportClientPeer::queuedMessageCount(*client), 2u);
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1; }));

  // The backlog reaches the delegate after the next connect, in order.
  ASSERT_TRUE(client->connect(serverAddress(), app));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 3; }));
  const ClientEvents events = app->snapshot();
  EXPECT_EQ(events.messages[1].audio().frame_number(), 2u);
  EXPECT_EQ(events.messages[2].audio().frame_number(), 3u);
}

// An application that leaves on a message (a quit command, a bad message)
// disconnects, or destroys the transport, from inside onMessageReceived.
class ClientTransportInsideOnMessageReceived : public ClientTransportTest {
 protected:
  // Connects, then runs `action` inside the delegate's onMessageReceived of
  // audio frame 1, once audio frame 2 waits behind it; returns the delivery
  // thread's id once `action` has returned.
  pid_t runInsideTheFirstOfTwoMessages(std::function<void()> action) {
    connectClient();
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    app->afterMessage.set([this, done, action = std::move(action)] {
      EXPECT_TRUE(eventually([&] { return QuicTransportClientPeer::queuedMessageCount(*client) == 1; }));
      action();
      done->set_value();
    });
    server->send(frameOf(audio(1)), STREAM_TYPE_DOWNSTREAM);
    server->send(frameOf(audio(2)), STREAM_TYPE_DOWNSTREAM);
    finishWithinHangGuard("an action inside onMessageReceived", [&] { returned.get(); });
    return app->processingTid;
  }
};

TEST_F(ClientTransportInsideOnMessageReceived, DisconnectHandsOverNothingMoreAndTellsThePeer) {
  bool disconnected = false;
  const pid_t thread = runInsideTheFirstOfTwoMessages([&] { disconnected = client->disconnect(); });
  EXPECT_TRUE(disconnected);
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  // The thread ends by itself once the callback has returned.
  ASSERT_TRUE(eventually([&] { return !taskAlive(thread); }));
  EXPECT_EQ(app->snapshot().messages.size(), 1u);
  EXPECT_EQ(QuicTransportClientPeer::queuedMessageCount(*client), 1u);

  // The next connect hands the waiting message over, on a new thread.
  ASSERT_TRUE(client->connect(serverAddress(), app));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 2 && e.connected == 2; }));
  EXPECT_EQ(app->snapshot().messages[1].audio().frame_number(), 2u);
  EXPECT_NE(app->processingTid, thread);
}

TEST_F(ClientTransportInsideOnMessageReceived, ConnectAfterDisconnectGoesOnOnTheSameThread) {
  bool disconnected = false;
  bool reconnecting = false;
  const pid_t thread = runInsideTheFirstOfTwoMessages([&] {
    disconnected = client->disconnect();
    reconnecting = client->connect(serverAddress(), app);
  });
  EXPECT_TRUE(disconnected);
  EXPECT_TRUE(reconnecting);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 2 && e.connected == 2; }));
  EXPECT_EQ(app->snapshot().messages[1].audio().frame_number(), 2u);
  EXPECT_EQ(app->processingTid, thread);
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1 && e.connected == 2; }));
}

TEST_F(ClientTransportInsideOnMessageReceived, DestroyingTheTransportTellsThePeerAndTheThreadEnds) {
  const pid_t thread = runInsideTheFirstOfTwoMessages([&] { client.reset(); });
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !taskAlive(thread); }));
  EXPECT_EQ(app->snapshot().messages.size(), 1u);
  // Nothing holds the delegate any more.
  EXPECT_EQ(app.use_count(), 1);
}

TEST_F(ClientTransportTest, DestroyingAConnectedTransportDisconnectsFirst) {
  connectClient();
  client.reset();
  // No wait here: the destructor must have made the report before it returned, as nothing could
  // make it afterwards.
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return e.disconnects.size() == 1; }));
  // The transport released the delegate.
  EXPECT_EQ(app.use_count(), 1);
}

// The host transport's engine factory, keeping the engine it made so that
// the test can read the port the kernel chose.
class ServerEngineFactory : public remote::QuicEngineFactory {
 public:
  using QuicEngineFactory::QuicEngineFactory;
  std::unique_ptr<QuicEngineIfc> createServerEngine(const std::string& address,
                                                    QuicEngineIfc::Delegate* delegate) override {
    auto made = QuicEngineFactory::createServerEngine(address, delegate);
    // Only a borrowed pointer: the engine belongs to the caller, so it may be used only while the
    // host still holds that engine.
    latest = dynamic_cast<QuicEngine*>(made.get());
    return made;
  }
  QuicEngine* latest = nullptr;
};

struct HostAppEvents {
  int connected = 0;
  int disconnected = 0;
  std::vector<uint32_t> messageIds;
};

// Records what the host transport reports. Each callback goes through record, so that a test can
// block in waitFor until an expected state is reached.
class RecordingHostApp : public remote::TransportHost::Delegate, public EventLog<HostAppEvents> {
 public:
  void onConnected() override { record([](HostAppEvents& e) { ++e.connected; }); }
  void onMessageReceived(const UpstreamMessage& message) override {
    record([&](HostAppEvents& e) { e.messageIds.push_back(message.message_id()); });
  }
  void onDisconnected() override { record([](HostAppEvents& e) { ++e.disconnected; }); }
};

TEST_F(ClientTransportTest, TalksToTheHostTransport) {
  auto factory = std::make_unique<ServerEngineFactory>(tls.serverBuilder());
  // Taken before the factory is moved into the host; afterwards the local unique_ptr is empty.
  ServerEngineFactory* engines = factory.get();
  auto hostMetrics = std::make_shared<RecordingHostMetrics>();
  auto hostApp = std::make_shared<RecordingHostApp>();
  remote::QuicTransportHost host(std::move(factory), hostMetrics);
  ASSERT_TRUE(host.start("127.0.0.1:0", hostApp));
  ASSERT_NE(engines->latest, nullptr);
  // The host was started with port 0, so the real port has to be read from the engine's socket
  // before the client can connect.
  serverPort = portOf(engines->latest->getEngineCtx()->socket->getLocalAddress());
  makeClient(tls.trustDir);
  ASSERT_TRUE(client->connect(serverAddress(), app));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 1; }));
  ASSERT_TRUE(hostApp->waitFor([](const HostAppEvents& e) { return e.connected == 1; }));

  ASSERT_TRUE(client->send(upstream(1)));
  ASSERT_TRUE(client->sendUnreliably(upstream(2)));
  ASSERT_TRUE(hostApp->waitFor([](const HostAppEvents& e) { return e.messageIds.size() == 2; }));
  std::vector<uint32_t> up = hostApp->snapshot().messageIds;
  // One message came on a stream and one in a datagram, so their order is not fixed.
  std::sort(up.begin(), up.end());
  EXPECT_EQ(up, (std::vector<uint32_t>{1, 2}));
  ASSERT_TRUE(metrics->waitFor([](const ClientMetricsEvents& e) { return e.upstreamMessagesSent.size() == 2; }));

  ASSERT_TRUE(host.send(std::make_unique<DownstreamMessage>(video(5, 200000, 1))));
  ASSERT_TRUE(host.send(std::make_unique<DownstreamMessage>(audio(6))));
  ASSERT_TRUE(host.sendUnreliably(std::make_unique<DownstreamMessage>(audio(7))));
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 3; }));
  // Of the three messages only the video makes a report; the two audio ones make none.
  ASSERT_EQ(metrics->snapshot().videoReceived.size(), 1u);
  EXPECT_EQ(metrics->snapshot().videoReceived[0].renderedFrameId, 5u);
  EXPECT_EQ(metrics->snapshot().videoReceived[0].videoSize, 200000u);
  EXPECT_EQ(metrics->snapshot().videoReceived[0].upstreamMessageId, 1u);

  // Stopping the host closes the connection from the far side, and the client must report it as an
  // ordinary loss.
  EXPECT_TRUE(host.stop());
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.disconnects.size() == 1; }));
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});
  // Ends the client here, as it would otherwise go on trying to reach the stopped host until the
  // fixture is torn down.
  client.reset();
}

TEST_F(ClientTransportTest, AStreamThatTheServerReplacesLeavesNothingBuffered) {
  connectClient();
  // A largest frame announced and only begun.
  server->send(frameHeader(remote::QuicTransportBase::kMaxFramePayload) + std::string(1000, 'p'),
               STREAM_TYPE_DOWNSTREAM);
  // Waits until the partial frame has reached the client; without it, the check for zero after the
  // restart would pass at once and prove nothing.
  ASSERT_TRUE(eventually([&] { return QuicTransportClientPeer::bufferedBytes(*client) > 0; }));
  // About 1000 bytes have come, so the buffer must stay under 1 MiB although the largest frame was
  // announced.
  EXPECT_LT(QuicTransportClientPeer::bufferedBytes(*client), size_t{1} << 20);

  ASSERT_TRUE(server->engine->restartStream(STREAM_TYPE_DOWNSTREAM));
  // Once the old stream has ended, its partial frame is gone with it.
  ASSERT_TRUE(eventually([&] { return QuicTransportClientPeer::bufferedBytes(*client) == 0; }));
  // The replacement, opened by the server, carries whole frames.
  ASSERT_TRUE(eventually([&] {
    // Looks from the server's side, where a locally initiated stream is the replacement and not
    // the one that was ended.
    return server->quic().getEngineCtx()->withConnection([](const remote::QuicConnCtx* conn) {
      const remote::QuicStreamCtx* stream = remote::findStreamByType(conn, STREAM_TYPE_DOWNSTREAM);
      return stream && stream->locallyInitiated;
    });
  }));
  // Sent only once the replacement exists, so the frame cannot go out on the old stream.
  server->send(frameOf(audio(61)), STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 1; }));
  EXPECT_EQ(app->snapshot().messages[0].audio().frame_number(), 61u);
  // Replacing a stream must not cost the connection.
  EXPECT_TRUE(app->snapshot().disconnects.empty());
}

TEST_F(ClientTransportTest, AServerThatPassesTheBufferLimitLosesTheConnectionAndTheClientComesBack) {
  connectClient();
  // Stands in for the engine's thread, as no stream bytes flow meanwhile.
  // A buffer doubles as bytes arrive: 17 MiB of a largest frame hold its
  // whole size, so seven such partial frames pass the limit on the last.
  std::string chunk(1u << 20, 'p');
  // The step of 4 gives each partial frame an id of its own. Both loops stop as soon as the limit
  // is logged, so nothing more is fed into a connection that is being closed.
  for (uint32_t stream = 1001; stream < 1001 + 7 * 4 && !log.contains(kLogError, "above its limit"); stream += 4) {
    std::string header = frameHeader(remote::QuicTransportBase::kMaxFramePayload);
    // Only the header first, so that the following chunks count as payload of a frame that never
    // completes.
    client->onMessage(stream, header.data(), header.size());
    for (int i = 0; i < 17 && !log.contains(kLogError, "above its limit"); ++i) {
      client->onMessage(stream, chunk.data(), chunk.size());
    }
  }
  // Passing the limit is logged once, even though the stream had taken many chunks before.
  EXPECT_EQ(log.count("above its limit of"), 1u);
  ASSERT_TRUE(server->events.waitFor([](auto& e) { return !e.closeFrames.empty(); }));
  const CloseFrame closed = server->events.snapshot().closeFrames[0];
  // The server learns the reason: an application error with the buffer limit's own code and text,
  // not a silent time-out.
  EXPECT_TRUE(closed.isAppError);
  EXPECT_EQ(closed.code, remote::QuicTransportBase::kBufferLimitErrorCode);
  EXPECT_EQ(closed.reason, remote::QuicTransportBase::kBufferLimitReason);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.disconnects.size() == 1; }));
  EXPECT_EQ(app->snapshot().disconnects, std::vector<bool>{false});

  // As after any lost connection, the client is back a second later.
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.connected == 2; }));
  // The buffers of the old connection are gone, so the limit no longer blocks and the frame below
  // can be received.
  EXPECT_EQ(QuicTransportClientPeer::bufferedBytes(*client), 0u);
  server->send(frameOf(audio(62)), STREAM_TYPE_DOWNSTREAM);
  ASSERT_TRUE(app->waitFor([](const ClientEvents& e) { return e.messages.size() == 1; }));
}

// A peer's close reason reaches the application as sent, and the log as
// one line that it cannot end or forge.
TEST_F(ClientTransportTest, ThePeersCloseReasonIsLoggedOnOneLine) {
  connectClient();
  // Contains a line break and an escape byte, the two things that could start a new log line or
  // steer a terminal.
  const std::string reason = "bye\n[E] forged line\x1b[2J";
  server->quic().closeConnection(7, reason);
  // The application gets the reason byte for byte; only the log's copy is altered.
  ASSERT_TRUE(app->waitFor([&](const ClientEvents& e) { return hasCloseFrame(e, true, 7, reason); }));
  ASSERT_TRUE(log.waitFor("onCloseFrameReceived, code: 7"));
  // The line break is written out as the four characters \x0a and the escape byte as \x1b, while
  // printable text stays as it was.
  EXPECT_TRUE(log.contains(kLogDebug, "reason: bye\\x0a[E] forged line\\x1b[2J"));
  // Holds for every line captured in this test, not just the one with the reason.
  EXPECT_FALSE(log.contains("\n"));
}

}  // namespace
}  // namespace velto::test
