// Hostile input: truncated, bit-flipped, random and replayed datagrams fed
// to a server endpoint and to both ends of an established connection. The
// sanitizer builds turn any out-of-bounds access or leak into a failure;
// the checks here cover what must survive and what must stay bounded.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quic/layer/quic_endpoint_impl.h"
#include "quic_test_peer.h"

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

  void feed(TestPeer& to, const Bytes& d, const sockaddr_in& from) {
    to.endpoint().packetIn(d.data(), d.size(), to.address(), reinterpret_cast<const sockaddr*>(&from), &to, 0);
  }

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
  server_.packetsOut = [&](const QuicOutSpec* specs, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const auto* base = static_cast<const uint8_t*>(specs[i].iov[0].iov_base);
      out.emplace_back(base, base + specs[i].iov[0].iov_len);
    }
    return static_cast<int>(count);
  };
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
  TestPeer flood(QuicMode::kClient, clientCtx_.get(), 6000);
  std::vector<Bytes> initials;
  flood.packetsOut = [&](const QuicOutSpec* specs, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const auto* base = static_cast<const uint8_t*>(specs[i].iov[0].iov_base);
      initials.emplace_back(base, base + specs[i].iov[0].iov_len);
    }
    return static_cast<int>(count);
  };
  for (int i = 0; i < 100; ++i) {
    ASSERT_NE(flood.connect(server_.address()), nullptr);
    flood.endpoint().processConns();
  }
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

}  // namespace
}  // namespace velto::remote::quic::test
