// Hostile input: truncated, bit-flipped, random and replayed datagrams fed
// to a server endpoint and to both ends of an established connection. The
// sanitizer builds turn any out-of-bounds access or leak into a failure;
// the checks here cover what must survive and what must stay bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "quic/layer/quic_endpoint_impl.h"
#include "quic_initial_flood.h"
#include "quic_test_peer.h"
#include "quic_udp_driver.h"

namespace velto::remote::quic::test {
namespace {

using Bytes = std::vector<uint8_t>;

size_t connectionCount(TestPeer& peer) { return static_cast<EndpointImpl&>(peer.endpoint()).connectionCount(); }

// Records every datagram `peer` hands to the pipe, then passes it on.
void capture(TestPeer& peer, std::vector<Bytes>* out) {
  auto send = peer.packetsOut;
  peer.packetsOut = [send, out](const QuicOutSpec* specs, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const auto* base = static_cast<const uint8_t*>(specs[i].iov[0].iov_base);
      out->emplace_back(base, base + specs[i].iov[0].iov_len);
    }
    return send(specs, count);
  };
}

// Damaged datagrams made from real ones, and some made up.
class Mutator {
 public:
  Mutator(uint32_t seed, const std::vector<Bytes>* real) : random_(seed), real_(real) {}

  Bytes next() { return damage((*real_)[pick(real_->size())]); }

  Bytes damage(const Bytes& base) {
    Bytes d = base;
    switch (pick(7)) {
      case 0:  // truncated
        d.resize(pick(base.size() + 1));
        break;
      case 1:  // a few bits flipped
        for (size_t i = 0, n = 1 + pick(8); i < n && !d.empty(); ++i) d[pick(d.size())] ^= uint8_t(1u << pick(8));
        break;
      case 2:  // replayed as it was
        break;
      case 3:  // random bytes
        d.resize(pick(1500));
        for (auto& b : d) b = uint8_t(random_());
        break;
      case 4:  // a long header with lengths and version fields made up
        d.resize(std::max<size_t>(d.size(), 1200));
        if (d.size() > 6) {
          d[0] = uint8_t(0xc0 | (random_() & 0x3f));
          if (pick(2) == 0) d[1] = uint8_t(random_());
          d[5] = uint8_t(random_());
        }
        break;
      case 5:  // the real header, a random body
        for (size_t i = std::min<size_t>(d.size(), 30); i < d.size(); ++i) d[i] = uint8_t(random_());
        break;
      default:  // two real datagrams glued together
        const Bytes& other = real_->empty() ? base : (*real_)[pick(real_->size())];
        d.insert(d.end(), other.begin(), other.end());
        d.resize(std::min<size_t>(d.size(), 1500));
        break;
    }
    return d;
  }

  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::mt19937 random_;
  const std::vector<Bytes>* real_;
};

class QuicRobustnessTest : public ::testing::Test {
 protected:
  // Establishes client_ with server_ and records every datagram of the
  // handshake and of a first stream.
  void establish() {
    pipe_.add(server_);
    pipe_.add(client_);
    capture(server_, &fromServer_);
    capture(client_, &fromClient_);
    client_.onNewStream = [](QuicStream* s) {
      s->write("first", 5);
      s->shutdown(1);
    };
    conn_ = client_.connect(server_.address());
    ASSERT_NE(conn_, nullptr);
    conn_->makeStream();
    ASSERT_TRUE(pipe_.runUntil([&] { return !server_.conns().empty() && server_.conns()[0]->byId[0].eof; }));
    real_ = fromServer_;
    real_.insert(real_.end(), fromClient_.begin(), fromClient_.end());
  }

  // The established connection still carries a stream's bytes both ways.
  void expectStillCarriesData(uint64_t streamId) {
    client_.onNewStream = [](QuicStream* s) {
      s->write("after the noise", 15);
      s->shutdown(1);
    };
    server_.onNewStream = [](QuicStream* s) {
      s->write("answer", 6);
      s->shutdown(1);
    };
    conn_->makeStream();
    ASSERT_TRUE(pipe_.runUntil([&] {
      return server_.conns()[0]->byId[streamId].eof && client_.conns()[0]->byId[streamId].eof;
    }));
    EXPECT_EQ(server_.conns()[0]->byId[streamId].received, "after the noise");
    EXPECT_EQ(client_.conns()[0]->byId[streamId].received, "answer");
    EXPECT_FALSE(server_.conns()[0]->closed);
    EXPECT_FALSE(client_.conns()[0]->closed);
  }

  int feed(TestPeer& to, const Bytes& d, const sockaddr_in& from) {
    return to.endpoint().packetIn(d.data(), d.size(), to.address(), reinterpret_cast<const sockaddr*>(&from), &to, 0);
  }

  std::vector<Bytes> firstInitials(size_t count) { return test::firstInitials(clientCtx_.get(), count); }

  velto::test::TestPki pki_;
  bssl::UniquePtr<SSL_CTX> serverCtx_ = makeServerSslCtx(pki_);
  bssl::UniquePtr<SSL_CTX> clientCtx_ = makeClientSslCtx(&pki_);
  TestPeer server_{QuicMode::kServer, serverCtx_.get(), 4433};
  TestPeer client_{QuicMode::kClient, clientCtx_.get(), 5000};
  Pipe pipe_;
  QuicConnection* conn_ = nullptr;
  std::vector<Bytes> fromServer_;
  std::vector<Bytes> fromClient_;
  std::vector<Bytes> real_;
};

TEST_F(QuicRobustnessTest, DamagedDatagramsLeaveTheConnectionWorkingAndTheServerBounded) {
  ASSERT_NO_FATAL_FAILURE(establish());
  std::vector<Bytes> corpus = real_;
  Mutator mutator(20261226, &corpus);
  const sockaddr_in clientAddress = *reinterpret_cast<const sockaddr_in*>(client_.address());
  const sockaddr_in serverAddress = *reinterpret_cast<const sockaddr_in*>(server_.address());
  // An empty datagram is malformed, not a crash.
  EXPECT_EQ(server_.endpoint().packetIn(nullptr, 0, server_.address(),
                                        reinterpret_cast<const sockaddr*>(&clientAddress), &server_, 0),
            -1);
  for (int i = 0; i < 5000; ++i) {
    Bytes d = mutator.next();
    // Mostly from the real peer's address, sometimes from a stranger's.
    sockaddr_in stranger = loopback(uint16_t(20000 + mutator.pick(1000)));
    bool strange = mutator.pick(4) == 0;
    if (mutator.pick(2) == 0) {
      feed(server_, d, strange ? stranger : clientAddress);
    } else {
      feed(client_, d, strange ? stranger : serverAddress);
    }
    if (i % 16 == 0) {
      server_.endpoint().processConns();
      client_.endpoint().processConns();
    }
    ASSERT_LE(connectionCount(server_), EndpointImpl::kMaxServerConnections) << i;
    ASSERT_EQ(connectionCount(client_), 1u) << i;
  }
  expectStillCarriesData(4);
}

TEST_F(QuicRobustnessTest, DamagedCopiesFromTheStartChangeNothing) {
  pipe_.add(server_);
  pipe_.add(client_);
  std::vector<Bytes> toServer;
  std::vector<Bytes> toClient;
  capture(client_, &toServer);
  capture(server_, &toClient);
  std::vector<Bytes> none;
  Mutator mutator(99, &none);
  size_t seenToServer = 0;
  size_t seenToClient = 0;
  const sockaddr_in clientAddress = *reinterpret_cast<const sockaddr_in*>(client_.address());
  const sockaddr_in serverAddress = *reinterpret_cast<const sockaddr_in*>(server_.address());
  // Between passes, two damaged copies of every datagram sent meanwhile
  // reach its receiver besides the datagram itself.
  auto noise = [&] {
    for (; seenToServer < toServer.size(); ++seenToServer) {
      for (int i = 0; i < 2; ++i) feed(server_, mutator.damage(toServer[seenToServer]), clientAddress);
    }
    for (; seenToClient < toClient.size(); ++seenToClient) {
      for (int i = 0; i < 2; ++i) feed(client_, mutator.damage(toClient[seenToClient]), serverAddress);
    }
  };
  const std::string up = std::string(200000, 'u');
  const std::string down = std::string(200000, 'd');
  client_.onNewStream = [&](QuicStream* s) {
    EXPECT_EQ(s->write(up.data(), up.size()), static_cast<ssize_t>(up.size()));
    s->shutdown(1);
  };
  server_.onNewStream = [&](QuicStream* s) {
    EXPECT_EQ(s->write(down.data(), down.size()), static_cast<ssize_t>(down.size()));
    s->shutdown(1);
  };
  conn_ = client_.connect(server_.address());
  ASSERT_NE(conn_, nullptr);
  for (int i = 0; i < 3; ++i) conn_->makeStream();
  ASSERT_TRUE(pipe_.runUntil([&] {
    noise();
    if (server_.conns().empty()) return false;
    for (uint64_t id : {0, 4, 8}) {
      if (!server_.conns()[0]->byId[id].eof || !client_.conns()[0]->byId[id].eof) return false;
    }
    return true;
  }));
  for (uint64_t id : {0, 4, 8}) {
    EXPECT_EQ(server_.conns()[0]->byId[id].received, up) << id;
    EXPECT_EQ(client_.conns()[0]->byId[id].received, down) << id;
  }
  EXPECT_EQ(server_.conns().size(), 1u);
  EXPECT_FALSE(server_.conns()[0]->closed);
  EXPECT_FALSE(client_.conns()[0]->closed);
  EXPECT_LE(connectionCount(server_), EndpointImpl::kMaxServerConnections);
}

TEST_F(QuicRobustnessTest, AClosingConnectionAnswersLatePacketsEverLessOften) {
  ASSERT_NO_FATAL_FAILURE(establish());
  conn_->abort(1, 5, "going");
  client_.endpoint().processConns();
  size_t sent = fromClient_.size();
  // The server's packets keep coming: each is late for the closed client.
  const sockaddr_in serverAddress = *reinterpret_cast<const sockaddr_in*>(server_.address());
  for (size_t i = 0; i < 256; ++i) feed(client_, fromServer_[i % fromServer_.size()], serverAddress);
  client_.endpoint().processConns();
  size_t answers = fromClient_.size() - sent;
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, 9u);  // after 1, 2, 4, ... 256 late packets
}

TEST_F(QuicRobustnessTest, HeadersAtTheirLimitsAreHandled) {
  std::vector<Bytes> out;
  recordOnly(server_, &out);
  // Long headers: version, destination ID length, source ID length, size.
  struct Case {
    uint32_t version;
    uint8_t dcidLen, scidLen;
    size_t size;
    bool answered;  // with version negotiation
  };
  const Case cases[] = {
      {0x1a2a3a4a, 255, 255, 1200, true},  // unknown versions may carry any ID length
      {0x1a2a3a4a, 0, 0, 1200, true},
      {0x1a2a3a4a, 255, 255, 1000, false},  // too short to answer
      {0x1a2a3a4a, 255, 255, 300, false},   // IDs beyond the datagram
      {1, 21, 8, 1200, false},              // v1 with an over-long ID
      {1, 8, 21, 1200, false},
      {1, 0, 0, 1200, false},
      {1, 20, 20, 1200, false},
      {0, 8, 8, 1200, false},  // a version negotiation packet sent to a server
      {0xff00001d, 8, 8, 1200, true},  // versions that ngtcp2 knows but connections here do not speak
      {0x709a50c4, 8, 8, 1200, true},
      {0x6b3343cf, 8, 8, 1200, true},
      {0xff00001d, 8, 8, 1199, false},
  };
  sockaddr_in from = loopback(7000);
  for (const Case& c : cases) {
    Bytes d(c.size, 0);
    d[0] = 0xc0;
    for (int i = 0; i < 4; ++i) d[1 + i] = uint8_t(c.version >> (24 - 8 * i));
    d[5] = c.dcidLen;
    if (6u + c.dcidLen < d.size()) d[6 + c.dcidLen] = c.scidLen;
    out.clear();
    feed(server_, d, from);
    server_.endpoint().processConns();
    EXPECT_EQ(out.size(), c.answered ? 1u : 0u) << c.version << " " << int(c.dcidLen) << " " << c.size;
    EXPECT_EQ(connectionCount(server_), 0u);
  }
}

TEST_F(QuicRobustnessTest, AFloodOfInitialsKeepsTheServerBoundedAndItsConnection) {
  ASSERT_NO_FATAL_FAILURE(establish());
  // Valid first Initials of many other clients that never answer; and the
  // same ones again, and damaged, with no processing in between.
  std::vector<Bytes> initials = firstInitials(100);
  ASSERT_GE(initials.size(), 100u);
  // Initials that fail to decrypt open nothing that outlives the call.
  for (size_t i = 0; i < initials.size(); ++i) {
    Bytes d = initials[i];
    for (size_t j = 100; j < d.size(); ++j) d[j] ^= 0x5a;
    feed(server_, d, loopback(uint16_t(30000 + i)));
    ASSERT_EQ(connectionCount(server_), 1u) << i;
  }
  Mutator mutator(7, &initials);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < initials.size(); ++i) {
      feed(server_, round == 0 ? initials[i] : mutator.next(), loopback(uint16_t(30000 + i)));
      ASSERT_LE(connectionCount(server_), EndpointImpl::kMaxServerConnections) << i;
    }
    server_.endpoint().processConns();
    ASSERT_LE(connectionCount(server_), EndpointImpl::kMaxServerConnections);
  }
  expectStillCarriesData(4);
}

TEST_F(QuicRobustnessTest, HalfOpenHandshakesOfAFloodGiveWayToANewcomer) {
  establish();
  // Far more half-open handshakes from one address than the server has
  // slots: the first ones fill them, the rest get Retry.
  const std::vector<Bytes> initials = firstInitials(4 * EndpointImpl::kMaxServerConnections);
  ASSERT_EQ(initials.size(), 4 * EndpointImpl::kMaxServerConnections);
  sockaddr_in flooder = loopback(0);
  flooder.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  size_t next = 0;
  auto floodWith = [&](size_t n) {
    for (size_t end = next + n; next < end; ++next) {
      flooder.sin_port = htons(static_cast<uint16_t>(20000 + next));
      ASSERT_EQ(feed(server_, initials[next], flooder), 0) << next;
      ASSERT_LE(connectionCount(server_), EndpointImpl::kMaxServerConnections) << next;
    }
  };
  floodWith(2 * EndpointImpl::kMaxServerConnections);

  // A client elsewhere: its Initial finds a slot (after a Retry, with the
  // token), and the flood that goes on displaces none, so the rest of the
  // client's handshake reaches the connection that took that Initial.
  TestPeer newcomer(QuicMode::kClient, clientCtx_.get(), 5001);
  pipe_.add(newcomer);
  // Its datagrams reach the server here, so that each one's fate is seen.
  std::vector<Bytes> fromNewcomer;
  recordOnly(newcomer, &fromNewcomer);
  size_t fed = 0;
  auto feedNewcomer = [&] {
    for (; fed < fromNewcomer.size(); ++fed) EXPECT_EQ(feed(server_, fromNewcomer[fed], loopback(5001)), 0) << fed;
  };
  QuicConnection* conn = newcomer.connect(server_.address());
  ASSERT_NE(conn, nullptr);
  newcomer.endpoint().processConns();
  ASSERT_FALSE(fromNewcomer.empty());
  feedNewcomer();
  server_.endpoint().processConns();  // its answer is on the way
  floodWith(2 * EndpointImpl::kMaxServerConnections);
  ASSERT_TRUE(pipe_.runUntil([&] {
    feedNewcomer();
    return conn->handshakeCompleted() && server_.conns().size() == 2;
  }));
  expectStillCarriesData(4);
}

// A handshake whose address a Retry validated keeps its slot in a full
// table while a flood from 64 addresses goes on: a newcomer without a token
// displaces nobody. (Without Retry every address held as few half-open
// handshakes as the client's, and the flood's newer ones displaced it.)
TEST_F(QuicRobustnessTest, AValidatedHandshakeKeepsItsSlotInAFullTableWhileAFloodFromManyAddressesGoesOn) {
  establish();
  constexpr size_t kSlots = EndpointImpl::kMaxServerConnections;
  const std::vector<Bytes> initials = firstInitials(6 * kSlots);
  ASSERT_EQ(initials.size(), 6 * kSlots);
  size_t next = 0;
  auto floodWith = [&](size_t n) {
    for (size_t end = next + n; next < end; ++next) {
      sockaddr_in from = loopback(static_cast<uint16_t>(20000 + next));
      from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(next % 64));
      ASSERT_EQ(feed(server_, initials[next], from), 0) << next;
      ASSERT_LE(connectionCount(server_), kSlots) << next;
    }
  };
  floodWith(2 * kSlots);
  ASSERT_EQ(connectionCount(server_), kSlots);

  // The newcomer's handshake runs until only the server's last step is
  // left: the newcomer's Finished waits here while the flood goes on.
  TestPeer newcomer(QuicMode::kClient, clientCtx_.get(), 5001);
  pipe_.add(newcomer);
  QuicConnection* conn = nullptr;
  std::vector<Bytes> held;
  pipe_.dropIf = [&](uint64_t, const QuicOutSpec& spec) {
    if (conn == nullptr || !conn->handshakeCompleted() ||
        reinterpret_cast<const sockaddr_in*>(spec.local)->sin_port != htons(5001)) {
      return false;
    }
    const auto* base = static_cast<const uint8_t*>(spec.iov[0].iov_base);
    held.emplace_back(base, base + spec.iov[0].iov_len);
    return true;
  };
  conn = newcomer.connect(server_.address());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(pipe_.runUntil([&] { return conn->handshakeCompleted() && !held.empty(); }));
  floodWith(4 * kSlots);
  pipe_.dropIf = nullptr;
  for (const Bytes& d : held) EXPECT_EQ(feed(server_, d, loopback(5001)), 0) << "the handshake lost its slot";
  server_.endpoint().processConns();
  EXPECT_EQ(server_.conns().size(), 2u) << "the handshake did not complete with the Finished it had";
  expectStillCarriesData(4);
}

// A flood of half-open handshakes on loopback, as an attacker sends it:
// about 50 valid Initials a second with fresh connection IDs from many
// ports of one address, none of them ever answered. A real client must
// still get in while it goes on, and an established connection must not
// notice.
struct FloodCase {
  const char* name;
  const char* floodFrom;  // the real clients are at 127.0.0.1
};

class QuicHandshakeFloodTest : public ::testing::TestWithParam<FloodCase> {
 protected:
  TestTls tls_;
};

TEST_P(QuicHandshakeFloodTest, ARealClientGetsInAndTheEstablishedConnectionStaysUp) {
  constexpr double kInitialsPerSecond = 50;
  constexpr size_t kInitials = 1000;  // 20 s of flood, far beyond the test
  TestPeer server(QuicMode::kServer, tls_.serverCtx.get(), 0);
  TestPeer established(QuicMode::kClient, tls_.clientCtx.get(), 0);
  // A client that gives up well before the flood's first handshakes time
  // out (the idle time-out, 8 s): it gets in only if the server takes it
  // while the flood goes on.
  QuicSettings impatient;
  impatient.handshakeTimeoutSec = 3;
  TestPeer late(QuicMode::kClient, tls_.clientCtx.get(), 0, impatient);
  UdpDriver serverDriver(server);
  UdpDriver establishedDriver(established);
  UdpDriver lateDriver(late);
  ASSERT_TRUE(serverDriver.ok() && establishedDriver.ok() && lateDriver.ok());
  InitialFlood flood(tls_.clientCtx.get(), GetParam().floodFrom, kInitials);
  ASSERT_TRUE(flood.ok());
  // Hooks are set before the threads that run them start.
  server.onNewStream = [](QuicStream* s) {
    s->write("answer", 6);
    s->shutdown(1);
  };
  established.onNewStream = [](QuicStream* s) {
    s->write("after the flood", 15);
    s->shutdown(1);
  };

  serverDriver.start();
  QuicConnection* conn = established.connect(serverDriver.address());
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(establishedDriver.runUntil([&] { return conn->handshakeCompleted(); }));
  establishedDriver.start();

  flood.start(*reinterpret_cast<const sockaddr_in*>(serverDriver.address()), kInitialsPerSecond);
  // Twice as many half-open handshakes as the server holds connections.
  ASSERT_TRUE(flood.waitSent(2 * EndpointImpl::kMaxServerConnections, std::chrono::seconds(20)));
  ASSERT_NE(late.connect(serverDriver.address()), nullptr);
  TestPeer::ConnRecord& lateRecord = *late.conns()[0];
  ASSERT_TRUE(lateDriver.runUntil([&] { return lateRecord.closed || lateRecord.conn->handshakeCompleted(); }));
  EXPECT_FALSE(lateRecord.closed) << "the handshake did not complete during the flood";
  EXPECT_LT(flood.sent(), kInitials);  // the flood was still on
  flood.stop();
  establishedDriver.stop();

  conn->makeStream();
  ASSERT_TRUE(establishedDriver.runUntil([&] { return established.conns()[0]->byId[0].eof; }));
  EXPECT_EQ(established.conns()[0]->byId[0].received, "answer");
  EXPECT_FALSE(established.conns()[0]->closed);
  serverDriver.stop();
  ASSERT_FALSE(server.conns().empty());
  EXPECT_EQ(server.conns()[0]->byId[0].received, "after the flood");
  EXPECT_FALSE(server.conns()[0]->closed);
}

INSTANTIATE_TEST_SUITE_P(Sources, QuicHandshakeFloodTest,
                         ::testing::Values(FloodCase{"FromAnotherAddress", "127.0.0.2"},
                                           FloodCase{"FromTheClientsAddress", "127.0.0.1"}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto::remote::quic::test
