#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "quic/layer/quic_endpoint_impl.h"
#include "quic_test_peer.h"

namespace velto::remote::quic::test {
namespace {

class QuicConnectionTest : public ::testing::Test {
 protected:
  // Connects `client` to `server_` through `pipe_` and waits for the
  // handshake.
  QuicConnection* connect(TestPeer& client) {
    pipe_.add(client);
    QuicConnection* conn = client.connect(server_.address());
    EXPECT_NE(conn, nullptr);
    size_t before = server_.conns().size();
    EXPECT_TRUE(pipe_.runUntil([&] { return server_.conns().size() > before && conn->handshakeCompleted(); }));
    return conn;
  }
  QuicConnection* serverConn(size_t i = 0) { return server_.conns().at(i)->conn; }

  velto::test::TestPki pki_;
  bssl::UniquePtr<SSL_CTX> serverCtx_ = makeServerSslCtx(pki_);
  bssl::UniquePtr<SSL_CTX> clientCtx_ = makeClientSslCtx(&pki_);
  TestPeer server_{QuicMode::kServer, serverCtx_.get(), 4433};
  TestPeer client_{QuicMode::kClient, clientCtx_.get(), 5000};
  Pipe pipe_ = [this] {
    Pipe pipe;
    pipe.add(server_);
    return pipe;
  }();
};

TEST_F(QuicConnectionTest, DatagramsBothWaysInTheRoomOffered) {
  QuicConnection* conn = connect(client_);
  std::vector<std::string> toServer = {"a", std::string(1000, 'b'), "c"};
  std::vector<std::string> toClient = {"x", std::string(700, 'y')};
  auto sender = [](std::vector<std::string>* queue) {
    return [queue](QuicConnection* c, void* buffer, size_t size) -> ssize_t {
      if (queue->empty()) {
        c->wantDatagramWrite(false);
        return -1;
      }
      if (queue->front().size() > size) return -1;  // waits for more room
      size_t n = queue->front().size();
      memcpy(buffer, queue->front().data(), n);
      queue->erase(queue->begin());
      return static_cast<ssize_t>(n);
    };
  };
  std::vector<std::string> clientQueue = toServer;
  std::vector<std::string> serverQueue = toClient;
  client_.onDatagramWrite = sender(&clientQueue);
  server_.onDatagramWrite = sender(&serverQueue);
  conn->wantDatagramWrite(true);
  serverConn()->wantDatagramWrite(true);
  ASSERT_TRUE(pipe_.runUntil([&] {
    return server_.conns()[0]->datagrams.size() == 3 && client_.conns()[0]->datagrams.size() == 2;
  }));
  EXPECT_EQ(server_.conns()[0]->datagrams, toServer);
  EXPECT_EQ(client_.conns()[0]->datagrams, toClient);
}

TEST_F(QuicConnectionTest, ADatagramTooBigForThePacketWaitsForABiggerOne) {
  pipe_.add(client_);
  // Exactly as large as the room offered first, in 1200-byte packets, and
  // then 1200 bytes, which only fit once path-MTU discovery has raised the
  // packet size.
  std::vector<std::string> queue = {std::string(1168, 'e'), std::string(1200, 'f')};
  client_.onDatagramWrite = [&](QuicConnection* c, void* buffer, size_t size) -> ssize_t {
    if (queue.empty()) {
      c->wantDatagramWrite(false);
      return -1;
    }
    if (queue.front().size() > size) return -1;
    size_t n = queue.front().size();
    memcpy(buffer, queue.front().data(), n);
    queue.erase(queue.begin());
    return static_cast<ssize_t>(n);
  };
  // Wanted from the start, so the first offer comes with the first
  // packets after the handshake.
  client_.onNewConn = [](QuicConnection* c) { c->wantDatagramWrite(true); };
  ASSERT_NE(client_.connect(server_.address()), nullptr);
  ASSERT_TRUE(pipe_.runUntil([&] { return !server_.conns().empty() && server_.conns()[0]->datagrams.size() == 2; },
                             std::chrono::seconds(2)))
      << ::testing::PrintToString(client_.offeredDatagramRoom);
  EXPECT_EQ(server_.conns()[0]->datagrams[0], std::string(1168, 'e'));
  EXPECT_EQ(server_.conns()[0]->datagrams[1], std::string(1200, 'f'));
  // A 1200-byte packet leaves 1168 bytes (short header with an 8-byte ID,
  // 4-byte packet number and 16-byte tag; frame type and length). The
  // second datagram was declined until a larger room came.
  const std::vector<size_t>& offered = client_.offeredDatagramRoom;
  ASSERT_GE(offered.size(), 3u);
  EXPECT_EQ(offered[0], 1168u);
  EXPECT_EQ(offered[1], 1168u);
  EXPECT_GE(offered.back(), 1200u);
}

struct RoomCase {
  const char* name;
  bool serverTakesDatagrams;
  size_t largestDatagram;  // longer ones are dropped on the way
  size_t finalRoom;        // at least, once path-MTU discovery has done what it can
};

class QuicDatagramRoomTest : public ::testing::TestWithParam<RoomCase> {
 protected:
  TestTls tls_;
};

TEST_P(QuicDatagramRoomTest, MaxDatagramSizeIsWhatFitsAPacketNow) {
  const RoomCase& c = GetParam();
  QuicSettings serverSettings;
  serverSettings.datagrams = c.serverTakesDatagrams;
  TestPeer server(QuicMode::kServer, tls_.serverCtx.get(), 4433, serverSettings);
  TestPeer client(QuicMode::kClient, tls_.clientCtx.get(), 5000);
  Pipe pipe;
  pipe.add(server);
  pipe.add(client);
  pipe.dropIf = [&](uint64_t, const QuicOutSpec& spec) { return spec.iov[0].iov_len > c.largestDatagram; };
  std::vector<std::string> queue;
  client.onDatagramWrite = [&](QuicConnection* conn, void* buffer, size_t size) -> ssize_t {
    // What the connection reports never exceeds what it offers.
    EXPECT_LE(conn->maxDatagramSize(), size);
    if (queue.empty() || queue.front().size() > size) {
      conn->wantDatagramWrite(false);
      return -1;
    }
    size_t n = queue.front().size();
    memcpy(buffer, queue.front().data(), n);
    queue.erase(queue.begin());
    return static_cast<ssize_t>(n);
  };
  size_t roomAtClose = 1;
  client.onConnClosed = [&](QuicConnection* conn) { roomAtClose = conn->maxDatagramSize(); };

  QuicConnection* conn = client.connect(server.address());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->maxDatagramSize(), 0u);
  ASSERT_TRUE(pipe.runUntil([&] { return !server.conns().empty() && conn->handshakeCompleted(); }));
  if (c.finalRoom == 0) {
    EXPECT_EQ(conn->maxDatagramSize(), 0u);
  } else {
    ASSERT_TRUE(pipe.runUntil([&] { return conn->maxDatagramSize() > 0; }));
    // A datagram of the size reported at any moment goes out whole.
    for (size_t round = 1; round <= 8; ++round) {
      queue.emplace_back(conn->maxDatagramSize(), static_cast<char>('a' + round));
      std::string expected = queue.back();
      conn->wantDatagramWrite(true);
      ASSERT_TRUE(pipe.runUntil([&] { return server.conns()[0]->datagrams.size() == round; }, std::chrono::seconds(5)))
          << "a datagram of " << expected.size() << " bytes did not go out";
      EXPECT_EQ(server.conns()[0]->datagrams.back(), expected);
    }
    // Discovery raises the room above 1200 bytes, or it stays at 1168.
    ASSERT_TRUE(pipe.runUntil([&] { return conn->maxDatagramSize() >= c.finalRoom; }));
    if (c.largestDatagram <= 1200) {
      EXPECT_EQ(conn->maxDatagramSize(), c.finalRoom);  // no larger packet got through
    }
  }
  conn->close();
  ASSERT_TRUE(pipe.runUntil([&] { return client.conns()[0]->closed; }));
  EXPECT_EQ(roomAtClose, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, QuicDatagramRoomTest,
    // 1200-byte packets leave 1168 bytes of room.
    ::testing::Values(RoomCase{"DiscoverySucceeds", true, 1500, 1200},
                      RoomCase{"DiscoveryNeverSucceeds", true, 1200, 1168},
                      RoomCase{"PeerTakesNoDatagrams", false, 1500, 0}),
    [](const ::testing::TestParamInfo<RoomCase>& info) { return std::string(info.param.name); });

struct AbortCase {
  const char* name;
  int appError;
  uint64_t code;
  const char* reason;
  std::string expectedReason;
};

// ngtcp2 arms no probe timeout for packets that carry only datagrams: a
// burst lost whole, with nothing but datagrams in flight, once left the
// congestion window full of packets nothing would ever acknowledge, and the
// connection silent until its idle time-out.
TEST_F(QuicConnectionTest, DatagramsGoOnAfterABurstLostWhole) {
  QuicConnection* conn = connect(client_);
  // Quiet first: whatever else the handshake left in flight is
  // acknowledged, so only datagrams will be.
  EXPECT_FALSE(pipe_.runUntil([] { return false; }, std::chrono::milliseconds(300)));
  bool blackhole = true;
  pipe_.dropIf = [&](uint64_t, const QuicOutSpec&) { return blackhole; };
  size_t written = 0;
  client_.onDatagramWrite = [&](QuicConnection*, void* buffer, size_t size) -> ssize_t {
    const size_t n = std::min<size_t>(size, 1000);
    memset(buffer, 'd', n);
    ++written;
    return static_cast<ssize_t>(n);
  };
  conn->wantDatagramWrite(true);
  // The length of the outage is the case: every packet of it is lost, and
  // the client writes datagrams until its window holds no more.
  EXPECT_FALSE(pipe_.runUntil([] { return false; }, std::chrono::seconds(1)));
  ASSERT_GT(written, 0u);
  EXPECT_TRUE(server_.conns()[0]->datagrams.empty());

  blackhole = false;
  ASSERT_TRUE(pipe_.runUntil([&] { return !server_.conns()[0]->datagrams.empty() || client_.conns()[0]->closed; }));
  EXPECT_FALSE(client_.conns()[0]->closed) << "the connection fell silent and timed out";
  EXPECT_FALSE(server_.conns()[0]->datagrams.empty());
}

TEST_F(QuicConnectionTest, AnAbortReachesThePeerAsSent) {
  const AbortCase cases[] = {
      {"application", 1, 1, "Server connection in use", "Server connection in use"},
      {"transport", 0, 0x0a, "protocol", "protocol"},
      {"no reason", 1, 77, nullptr, ""},
      {"long reason", 1, 3, nullptr, std::string(255, 'r')},
  };
  std::string longReason(300, 'r');
  for (const AbortCase& c : cases) {
    TestPeer client(QuicMode::kClient, clientCtx_.get(), 5001);
    QuicConnection* conn = connect(client);
    size_t index = server_.conns().size() - 1;
    conn->abort(c.appError, c.code, c.reason != nullptr ? c.reason : (c.expectedReason.empty() ? nullptr : longReason.c_str()));
    ASSERT_TRUE(pipe_.runUntil([&] { return server_.conns()[index]->closed && client.conns()[0]->closed; })) << c.name;
    const auto& frames = server_.conns()[index]->closeFrames;
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_EQ(frames[0].appError, c.appError) << c.name;
    EXPECT_EQ(frames[0].code, c.code) << c.name;
    EXPECT_EQ(frames[0].reason, c.expectedReason) << c.name;
    EXPECT_TRUE(client.conns()[0]->closeFrames.empty()) << c.name;
  }
}

TEST_F(QuicConnectionTest, AGracefulCloseEndsBothSides) {
  QuicConnection* conn = connect(client_);
  conn->close();
  ASSERT_TRUE(pipe_.runUntil([&] { return server_.conns()[0]->closed && client_.conns()[0]->closed; }));
  const auto& frames = server_.conns()[0]->closeFrames;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].appError, 1);
  EXPECT_EQ(frames[0].code, 0u);
}

// Processes `peer`'s endpoint only when its own next timer is due, as a
// user on an otherwise quiet socket would: the connection that closed
// there must be freed once its closing period (`period`, counted from its
// closed report) is over, without a packet or a call to wake it.
void expectFreedByItsOwnTimer(TestPeer& peer, ngtcp2_duration period, const char* side) {
  auto& endpoint = static_cast<EndpointImpl&>(peer.endpoint());
  const int periodUs = static_cast<int>(period / 1000);
  for (int pass = 0; endpoint.connectionCount() > 0; ++pass) {
    ASSERT_LT(pass, 10) << side;
    int diffUs = -1;
    ASSERT_TRUE(endpoint.earliestAdvTick(&diffUs)) << side << ": no wake-up asked for";
    ASSERT_LE(diffUs, periodUs) << side << ": the wake-up comes after the closing period";
    std::this_thread::sleep_for(std::chrono::microseconds(std::max(diffUs, 0)));
    endpoint.processConns();
  }
}

TEST_F(QuicConnectionTest, AClosedConnectionIsFreedByItsOwnTimerAfterThreeProbeTimeOuts) {
  QuicConnection* conn = connect(client_);
  // Each side's closing period starts as it reports the connection closed,
  // three probe time-outs long.
  std::map<const TestPeer*, ngtcp2_duration> period;
  for (TestPeer* peer : {&client_, &server_}) {
    peer->onConnClosed = [peer, &period](QuicConnection* c) {
      period[peer] = 3 * ngtcp2_conn_get_pto(ConnectionImpl::of(c)->conn_);
    };
  }
  conn->close();
  ASSERT_TRUE(pipe_.runUntil([&] { return client_.conns()[0]->closed && server_.conns()[0]->closed; }));
  // Nothing is delivered from here on.
  expectFreedByItsOwnTimer(client_, period[&client_], "closing client");
  expectFreedByItsOwnTimer(server_, period[&server_], "draining server");
}

TEST_F(QuicConnectionTest, AServerKeepsItsConnectionWhileItRefusesASecond) {
  server_.onNewConn = [this](QuicConnection* conn) {
    if (server_.conns().size() > 1) conn->abort(1, 1, "Server connection in use");
  };
  QuicConnection* first = connect(client_);
  TestPeer second(QuicMode::kClient, clientCtx_.get(), 5002);
  pipe_.add(second);
  ASSERT_NE(second.connect(server_.address()), nullptr);
  ASSERT_TRUE(pipe_.runUntil([&] { return !second.conns().empty() && second.conns()[0]->closed; }));
  const auto& frames = second.conns()[0]->closeFrames;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].appError, 1);
  EXPECT_EQ(frames[0].code, 1u);
  EXPECT_EQ(frames[0].reason, "Server connection in use");

  // The first connection still carries data.
  EXPECT_FALSE(client_.conns()[0]->closed);
  EXPECT_FALSE(server_.conns()[0]->closed);
  client_.onNewStream = [](QuicStream* s) {
    EXPECT_EQ(s->write("still here", 10), 10);
    s->shutdown(1);
  };
  first->makeStream();
  ASSERT_TRUE(pipe_.runUntil([&] { return server_.conns()[0]->byId[0].eof; }));
  EXPECT_EQ(server_.conns()[0]->byId[0].received, "still here");
}

TEST_F(QuicConnectionTest, RefusedHandshakesEndTheClientsConnection) {
  velto::test::TestPki other;
  bssl::UniquePtr<SSL_CTX> wrongCa = makeClientSslCtx(&other);
  bssl::UniquePtr<SSL_CTX> otherAlpnServerCtx = makeServerSslCtx(pki_, "OTHER");
  struct Case {
    const char* name;
    SSL_CTX* clientCtx;
    SSL_CTX* serverCtx;
    uint64_t clientGotAlert;  // the transport close code, 0: none (the client refused)
  };
  const Case cases[] = {
      {"wrong CA", wrongCa.get(), serverCtx_.get(), 0},
      {"ALPN mismatch", clientCtx_.get(), otherAlpnServerCtx.get(), 0x100 + SSL_AD_NO_APPLICATION_PROTOCOL},
  };
  for (const Case& c : cases) {
    ERR_clear_error();
    TestPeer server(QuicMode::kServer, c.serverCtx, 6000);
    TestPeer client(QuicMode::kClient, c.clientCtx, 6001);
    Pipe pipe;
    pipe.add(server);
    pipe.add(client);
    ASSERT_NE(client.connect(server.address()), nullptr);
    ASSERT_TRUE(pipe.runUntil([&] { return client.conns()[0]->closed; })) << c.name;
    // Let the client's last packets reach the server.
    int passes = 0;
    ASSERT_TRUE(pipe.runUntil([&] { return ++passes > 3; }));
    EXPECT_TRUE(server.conns().empty()) << c.name;
    EXPECT_EQ(server.reportsForUnannounced, 0u) << c.name;
    EXPECT_EQ(ERR_peek_error(), 0u) << c.name;  // nothing left for the thread's next caller
    if (c.clientGotAlert != 0) {
      ASSERT_EQ(client.conns()[0]->closeFrames.size(), 1u) << c.name;
      EXPECT_EQ(client.conns()[0]->closeFrames[0].appError, 0) << c.name;
      EXPECT_EQ(client.conns()[0]->closeFrames[0].code, c.clientGotAlert) << c.name;
    } else {
      EXPECT_TRUE(client.conns()[0]->closeFrames.empty()) << c.name;
    }
  }
}

TEST_F(QuicConnectionTest, LostPacketsAreCountedAndTheCongestionWindowReported) {
  QuicConnection* conn = connect(client_);
  QuicConnection* sconn = serverConn();
  uint64_t initialCwnd = sconn->congestionWindow();
  EXPECT_GT(initialCwnd, 0u);
  EXPECT_EQ(sconn->lostPackets(), 0u);

  // Drop chosen packets of a bulk transfer from the server, once it is
  // under way.
  const std::set<uint64_t> toDrop = {40, 41, 75, 120, 200};
  uint64_t serverPackets = 0;
  uint64_t droppedByUs = 0;
  sockaddr_in serverAddress = *reinterpret_cast<const sockaddr_in*>(server_.address());
  pipe_.dropIf = [&](uint64_t, const QuicOutSpec& spec) {
    const auto* from = reinterpret_cast<const sockaddr_in*>(spec.local);
    if (from->sin_port != serverAddress.sin_port) return false;
    bool drop = toDrop.count(serverPackets++) > 0;
    droppedByUs += drop ? 1 : 0;
    return drop;
  };
  std::string payload(600000, 'z');
  size_t offset = 0;
  server_.onNewStream = [](QuicStream* s) { s->wantWrite(true); };
  server_.onWrite = [&](QuicStream* s) {
    offset += static_cast<size_t>(s->write(payload.data() + offset, payload.size() - offset));
    if (offset == payload.size()) {
      s->shutdown(1);
      s->wantWrite(false);
    }
  };
  client_.onNewStream = [](QuicStream* s) { EXPECT_EQ(s->write("go", 2), 2); };
  conn->makeStream();
  ASSERT_TRUE(pipe_.runUntil([&] { return client_.conns()[0]->byId[0].eof; }));
  EXPECT_EQ(client_.conns()[0]->byId[0].received.size(), payload.size());
  EXPECT_EQ(droppedByUs, toDrop.size());
  EXPECT_EQ(sconn->lostPackets(), toDrop.size());
  EXPECT_NE(sconn->congestionWindow(), initialCwnd);
  EXPECT_EQ(conn->lostPackets(), 0u);
}

TEST_F(QuicConnectionTest, AnUnknownVersionIsAnsweredWithVersionNegotiation) {
  std::vector<std::vector<uint8_t>> out;
  server_.packetsOut = [&](const QuicOutSpec* specs, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const auto* base = static_cast<const uint8_t*>(specs[i].iov[0].iov_base);
      out.emplace_back(base, base + specs[i].iov[0].iov_len);
    }
    return static_cast<int>(count);
  };
  // A long header: version 0x1a2a3a4a, 8-byte destination and source IDs,
  // padded to the size of a first Initial.
  std::vector<uint8_t> packet(1200, 0);
  const uint8_t header[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  memcpy(packet.data(), header, sizeof(header));
  sockaddr_in from = loopback(7000);
  EXPECT_EQ(server_.endpoint().packetIn(packet.data(), packet.size(), server_.address(),
                                        reinterpret_cast<const sockaddr*>(&from), nullptr, 0),
            0);
  ASSERT_EQ(out.size(), 1u);
  const std::vector<uint8_t>& vn = out[0];
  ASSERT_GE(vn.size(), 1u + 4 + 1 + 8 + 1 + 8 + 4);
  EXPECT_TRUE(vn[0] & 0x80);
  EXPECT_EQ(memcmp(vn.data() + 1, "\0\0\0\0", 4), 0);                 // version 0
  EXPECT_EQ(memcmp(vn.data() + 6, header + 15, 8), 0);                // their source is our destination
  EXPECT_EQ(memcmp(vn.data() + vn.size() - 4, "\0\0\0\1", 4), 0);     // we offer v1
  // A short datagram with an unknown version is not answered.
  EXPECT_NE(server_.endpoint().packetIn(packet.data(), 100, server_.address(),
                                        reinterpret_cast<const sockaddr*>(&from), nullptr, 0),
            0);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_TRUE(server_.conns().empty());
}

}  // namespace
}  // namespace velto::remote::quic::test

namespace velto::remote::quic::test {
namespace {

TEST_F(QuicConnectionTest, AQuietConnectionEndsAfterTheIdleTimeOut) {
  auto start = std::chrono::steady_clock::now();
  connect(client_);
  ASSERT_TRUE(pipe_.runUntil([&] { return server_.conns()[0]->closed && client_.conns()[0]->closed; },
                             std::chrono::seconds(30)));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::seconds(8));
  // Silently: no close frame either way.
  EXPECT_TRUE(server_.conns()[0]->closeFrames.empty());
  EXPECT_TRUE(client_.conns()[0]->closeFrames.empty());
}

TEST_F(QuicConnectionTest, CooldownClosesEveryConnectionAndRefusesNewOnes) {
  connect(client_);
  server_.endpoint().cooldown();
  ASSERT_TRUE(pipe_.runUntil([&] { return server_.conns()[0]->closed && client_.conns()[0]->closed; }));
  ASSERT_EQ(client_.conns()[0]->closeFrames.size(), 1u);
  EXPECT_EQ(client_.conns()[0]->closeFrames[0].code, 0u);
  TestPeer late(QuicMode::kClient, clientCtx_.get(), 5003);
  pipe_.add(late);
  late.connect(server_.address());
  pipe_.runUntil([&] { return late.conns()[0]->closed; }, std::chrono::milliseconds(300));
  EXPECT_EQ(server_.conns().size(), 1u);
}

}  // namespace
}  // namespace velto::remote::quic::test

namespace velto::remote::quic::test {
namespace {

TEST_F(QuicConnectionTest, PacketsThatCouldNotBeSentWaitForSendUnsentPackets) {
  pipe_.add(client_);
  auto throughPipe = client_.packetsOut;
  bool refuse = true;
  unsigned offered = 0;
  client_.packetsOut = [&](const QuicOutSpec* specs, unsigned count) {
    offered += count;
    return refuse ? 0 : throughPipe(specs, count);
  };
  ASSERT_NE(client_.connect(server_.address()), nullptr);
  client_.endpoint().processConns();
  EXPECT_GT(offered, 0u);
  EXPECT_TRUE(client_.endpoint().hasUnsentPackets());
  // While blocked, processing writes nothing new.
  unsigned before = offered;
  client_.endpoint().processConns();
  EXPECT_EQ(offered, before);

  refuse = false;
  client_.endpoint().sendUnsentPackets();
  EXPECT_FALSE(client_.endpoint().hasUnsentPackets());
  EXPECT_TRUE(pipe_.runUntil([&] { return server_.conns().size() == 1; }));
}

}  // namespace
}  // namespace velto::remote::quic::test

namespace velto::remote::quic::test {
namespace {

TEST_F(QuicConnectionTest, AHandshakeWithoutAnswerEndsAtTheHandshakeTimeOut) {
  QuicSettings settings;
  settings.handshakeTimeoutSec = 1;
  TestPeer client(QuicMode::kClient, clientCtx_.get(), 5004, settings);
  pipe_.add(client);
  pipe_.dropIf = [](uint64_t, const QuicOutSpec&) { return true; };
  auto start = std::chrono::steady_clock::now();
  ASSERT_NE(client.connect(server_.address()), nullptr);
  ASSERT_TRUE(pipe_.runUntil([&] { return client.conns()[0]->closed; }, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(client.conns()[0]->closeFrames.empty());
  EXPECT_TRUE(server_.conns().empty());
  int diff = 0;
  EXPECT_FALSE(client.endpoint().earliestAdvTick(&diff));  // nothing left to run
}

}  // namespace
}  // namespace velto::remote::quic::test
