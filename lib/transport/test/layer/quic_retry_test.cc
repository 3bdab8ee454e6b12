// Address validation: only under pressure a server answers Initials
// without a token with Retry, and then takes a client only with a token
// that proves its address; a client ignores a Retry it cannot verify.
// Driven in memory, one datagram at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "quic/layer/quic_endpoint_impl.h"
#include "quic/layer/quic_log.h"
#include "quic/layer/quic_retry_token.h"
#include "quic_test_peer.h"

namespace velto::remote::quic::test {
namespace {

using Bytes = std::vector<uint8_t>;

enum class PacketType { kInitial = 0, kZeroRtt = 1, kHandshake = 2, kRetry = 3, kShort = 4 };

PacketType typeOf(const Bytes& d) {
  if (d.empty() || (d[0] & 0x80) == 0) return PacketType::kShort;
  return static_cast<PacketType>((d[0] & 0x30) >> 4);
}

size_t countOf(const std::vector<Bytes>& datagrams, PacketType type) {
  size_t n = 0;
  for (const Bytes& d : datagrams) n += typeOf(d) == type ? 1 : 0;
  return n;
}

// The token of an Initial, empty when it has none.
Bytes tokenOf(const Bytes& initial) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_pkt_decode_hd_long(&hd, initial.data(), initial.size()) <= 0 || hd.token.len == 0) return {};
  return Bytes(hd.token.base, hd.token.base + hd.token.len);
}

sockaddr_in at(const char* ip, uint16_t port) {
  sockaddr_in address = loopback(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// Layer lines at warn level and above, while it lives.
class WarnLines {
 public:
  WarnLines() {
    quicLoggerInit(&WarnLines::take, this);
    quicSetLogLevel("warn");
  }
  ~WarnLines() {
    quicLoggerInit(nullptr, nullptr);
    quicSetLogLevel("error");
  }
  std::vector<std::string> lines;

 private:
  static int take(void* self, const char* buf, size_t len) {
    static_cast<WarnLines*>(self)->lines.emplace_back(buf, len);
    return 0;
  }
};

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

class QuicRetryTest : public ::testing::Test {
 protected:
  struct Sent {
    Bytes bytes;
    sockaddr_in to;
  };

  QuicRetryTest() {
    server_.packetsOut = [this](const QuicOutSpec* specs, unsigned count) {
      for (unsigned i = 0; i < count; ++i) {
        const auto* base = static_cast<const uint8_t*>(specs[i].iov[0].iov_base);
        fromServer_.push_back({Bytes(base, base + specs[i].iov[0].iov_len),
                               *reinterpret_cast<const sockaddr_in*>(specs[i].dest)});
      }
      return static_cast<int>(count);
    };
    recordOnly(client_, &fromClient_);
    serverImpl().setClock([this] { return nowNs() + clockAhead_; });
  }

  EndpointImpl& serverImpl() { return static_cast<EndpointImpl&>(server_.endpoint()); }
  size_t connectionCount() { return serverImpl().connectionCount(); }

  int feed(TestPeer& to, const Bytes& d, const sockaddr_in& from) {
    return to.endpoint().packetIn(d.data(), d.size(), to.address(), reinterpret_cast<const sockaddr*>(&from), &to, 0);
  }

  // What the server sent to `to`, and forgets it.
  std::vector<Bytes> takeSentTo(const sockaddr_in& to) {
    std::vector<Bytes> out;
    std::vector<Sent> rest;
    for (Sent& sent : fromServer_) {
      if (sameAddress(sent.to, to)) {
        out.push_back(std::move(sent.bytes));
      } else {
        rest.push_back(std::move(sent));
      }
    }
    fromServer_.swap(rest);
    return out;
  }

  // Far more new handshakes than the server holds connections, from many
  // ports of another address: the first ones fill the slots.
  void putUnderPressure() {
    const std::vector<Bytes> flood = firstInitials(clientCtx_.get(), 2 * EndpointImpl::kMaxServerConnections);
    for (size_t i = 0; i < flood.size(); ++i) feed(server_, flood[i], at("127.0.0.2", static_cast<uint16_t>(20000 + i)));
    ASSERT_TRUE(serverImpl().answeringWithRetry());
    fromServer_.clear();
  }

  // Hands the datagrams between the client (127.0.0.1:5000) and the server
  // until neither writes more; returns what the server sent the client.
  std::vector<Bytes> exchange() {
    std::vector<Bytes> seen;
    for (int round = 0; round < 16; ++round) {
      server_.endpoint().processConns();
      const std::vector<Bytes> toClient = takeSentTo(kClientAddress);
      for (const Bytes& d : toClient) feed(client_, d, kServerAddress);
      seen.insert(seen.end(), toClient.begin(), toClient.end());
      client_.endpoint().processConns();
      std::vector<Bytes> toServer;
      toServer.swap(fromClient_);
      for (const Bytes& d : toServer) feed(server_, d, kClientAddress);
      if (toClient.empty() && toServer.empty()) break;
    }
    return seen;
  }

  // Connects the client as far as its Initial with the token of the
  // server's Retry, which is returned instead of sent.
  Bytes initialWithToken() {
    conn_ = client_.connect(server_.address());
    EXPECT_NE(conn_, nullptr);
    client_.endpoint().processConns();
    EXPECT_EQ(fromClient_.size(), 1u);
    const size_t held = connectionCount();
    const size_t contexts = server_.sslCtxRequests;
    for (const Bytes& d : fromClient_) feed(server_, d, kClientAddress);
    fromClient_.clear();
    EXPECT_EQ(connectionCount(), held) << "an Initial without a token took a slot under pressure";
    EXPECT_EQ(server_.sslCtxRequests, contexts) << "TLS work for an Initial without a token under pressure";
    const std::vector<Bytes> answer = takeSentTo(kClientAddress);
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_EQ(countOf(answer, PacketType::kRetry), 1u);
    for (const Bytes& d : answer) feed(client_, d, kServerAddress);
    client_.endpoint().processConns();
    EXPECT_FALSE(fromClient_.empty());
    if (fromClient_.empty()) return {};
    Bytes initial = fromClient_[0];
    fromClient_.clear();
    EXPECT_FALSE(tokenOf(initial).empty());
    return initial;
  }

  const sockaddr_in kServerAddress = loopback(4433);
  const sockaddr_in kClientAddress = loopback(5000);
  velto::test::TestPki pki_;
  bssl::UniquePtr<SSL_CTX> serverCtx_ = makeServerSslCtx(pki_);
  bssl::UniquePtr<SSL_CTX> clientCtx_ = makeClientSslCtx(&pki_);
  TestPeer server_{QuicMode::kServer, serverCtx_.get(), 4433};
  TestPeer client_{QuicMode::kClient, clientCtx_.get(), 5000};
  std::vector<Sent> fromServer_;
  std::vector<Bytes> fromClient_;
  ngtcp2_tstamp clockAhead_ = 0;
  QuicConnection* conn_ = nullptr;
};

constexpr ngtcp2_tstamp kMs = 1'000'000;

struct TokenCase {
  const char* name;
  const char* fromIp;
  uint16_t fromPort;
  ngtcp2_tstamp later;  // how long after the Retry the Initial comes
  bool damaged;         // a byte of the token flipped
  bool accepted;
};

void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class QuicRetryTokenTest : public QuicRetryTest, public ::testing::WithParamInterface<TokenCase> {};

// The client's Initial with the token, as it came or changed: accepted, the
// handshake completes (the client checks the IDs that the server's
// transport parameters give after a Retry); refused, it takes no slot and
// its sender hears INVALID_TOKEN at once (no second Retry would be taken).
TEST_P(QuicRetryTokenTest, AnInitialWithATokenIsTakenOnlyWhenTheTokenProvesItsAddress) {
  const TokenCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(putUnderPressure());
  Bytes initial = initialWithToken();
  ASSERT_FALSE(initial.empty());
  if (c.damaged) {
    ngtcp2_pkt_hd hd;
    ASSERT_GT(ngtcp2_pkt_decode_hd_long(&hd, initial.data(), initial.size()), 0);
    initial[static_cast<size_t>(hd.token.base - initial.data()) + hd.token.len / 2] ^= 0x01;
  }
  clockAhead_ = c.later;
  const sockaddr_in from = at(c.fromIp, c.fromPort);
  const size_t held = connectionCount();
  const size_t contexts = server_.sslCtxRequests;
  EXPECT_EQ(feed(server_, initial, from), 0);
  if (!c.accepted) {
    EXPECT_EQ(connectionCount(), held);
    EXPECT_EQ(server_.sslCtxRequests, contexts) << "TLS work for a refused token";
    const std::vector<Bytes> answer = takeSentTo(from);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(typeOf(answer[0]), PacketType::kInitial);
    if (!sameAddress(from, kClientAddress)) return;
    feed(client_, answer[0], kServerAddress);
    client_.endpoint().processConns();
    ASSERT_EQ(client_.conns().size(), 1u);
    EXPECT_TRUE(client_.conns()[0]->closed);
    ASSERT_EQ(client_.conns()[0]->closeFrames.size(), 1u);
    EXPECT_EQ(client_.conns()[0]->closeFrames[0].appError, 0);
    EXPECT_EQ(client_.conns()[0]->closeFrames[0].code, uint64_t{NGTCP2_INVALID_TOKEN});
    return;
  }
  // The slots were full: a half-open handshake without a token gave way.
  EXPECT_EQ(connectionCount(), held);
  EXPECT_EQ(server_.sslCtxRequests, contexts + 1);
  exchange();
  ASSERT_TRUE(conn_->handshakeCompleted());
  ASSERT_EQ(server_.conns().size(), 1u);
  EXPECT_FALSE(server_.conns()[0]->closed);
  EXPECT_FALSE(client_.conns()[0]->closed);
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, QuicRetryTokenTest,
    ::testing::Values(TokenCase{"AsIssued", "127.0.0.1", 5000, 0, false, true},
                      TokenCase{"JustBeforeItExpires", "127.0.0.1", 5000, RetryTokens::kLifetimeNs - kMs, false, true},
                      TokenCase{"Expired", "127.0.0.1", 5000, RetryTokens::kLifetimeNs + kMs, false, false},
                      TokenCase{"FromAnotherPort", "127.0.0.1", 5001, 0, false, false},
                      TokenCase{"FromAnotherAddress", "127.0.0.3", 5000, 0, false, false},
                      TokenCase{"Damaged", "127.0.0.1", 5000, 0, true, false}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// A Retry whose integrity tag does not match is ignored: the client goes on
// as before, and still takes the real one.
TEST_F(QuicRetryTest, AClientIgnoresARetryWhoseIntegrityTagIsForged) {
  ASSERT_NO_FATAL_FAILURE(putUnderPressure());
  conn_ = client_.connect(server_.address());
  ASSERT_NE(conn_, nullptr);
  client_.endpoint().processConns();
  ASSERT_EQ(fromClient_.size(), 1u);
  for (const Bytes& d : fromClient_) feed(server_, d, kClientAddress);
  fromClient_.clear();
  const std::vector<Bytes> answer = takeSentTo(kClientAddress);
  ASSERT_EQ(answer.size(), 1u);
  const Bytes& retry = answer[0];
  ASSERT_EQ(typeOf(retry), PacketType::kRetry);

  Bytes forged = retry;
  forged.back() ^= 0x80;
  feed(client_, forged, kServerAddress);
  client_.endpoint().processConns();
  // A Retry taken makes the client send its Initial again at once, with
  // the token.
  EXPECT_TRUE(fromClient_.empty());

  feed(client_, retry, kServerAddress);
  client_.endpoint().processConns();
  ASSERT_FALSE(fromClient_.empty());
  EXPECT_FALSE(tokenOf(fromClient_[0]).empty());
  exchange();
  EXPECT_TRUE(conn_->handshakeCompleted());
  ASSERT_EQ(server_.conns().size(), 1u);
}

// Without pressure nothing changes: no Retry, no extra round trip. Under
// pressure an Initial without a token costs no slot and no TLS work, and
// the endpoint says once when it starts answering with Retry and once when
// it stops, never per packet.
TEST_F(QuicRetryTest, RetryOnlyUnderPressureWithOneLineWhenItStartsAndOneWhenItEnds) {
  WarnLines log;
  conn_ = client_.connect(server_.address());
  ASSERT_NE(conn_, nullptr);
  client_.endpoint().processConns();
  const std::vector<Bytes> handshake = exchange();
  ASSERT_TRUE(conn_->handshakeCompleted());
  EXPECT_FALSE(handshake.empty());
  EXPECT_EQ(countOf(handshake, PacketType::kRetry), 0u);
  EXPECT_FALSE(serverImpl().answeringWithRetry());
  EXPECT_TRUE(log.lines.empty());

  // Damaged Initials ask for new handshakes too, though none keeps a slot:
  // the pressure comes from how many are asked for.
  const std::vector<Bytes> flood = firstInitials(clientCtx_.get(), 4 * EndpointImpl::kMaxServerConnections);
  ASSERT_EQ(flood.size(), 4 * EndpointImpl::kMaxServerConnections);
  const sockaddr_in flooder = at("127.0.0.2", 20000);
  // The client's Initial was the first new handshake asked for; one more
  // than the slots is pressure.
  size_t asked = 1;
  for (; asked < EndpointImpl::kNewHandshakesUnderPressure; ++asked) {
    Bytes damaged = flood[asked];
    for (size_t j = 100; j < damaged.size(); ++j) damaged[j] ^= 0x5a;
    feed(server_, damaged, flooder);
    EXPECT_FALSE(serverImpl().answeringWithRetry()) << asked;
  }
  EXPECT_TRUE(takeSentTo(flooder).empty());
  feed(server_, flood[0], flooder);
  ASSERT_TRUE(serverImpl().answeringWithRetry());
  EXPECT_EQ(countOf(takeSentTo(flooder), PacketType::kRetry), 1u);
  const size_t contexts = server_.sslCtxRequests;
  for (const Bytes& d : flood) feed(server_, d, flooder);
  server_.endpoint().processConns();
  const std::vector<Bytes> answers = takeSentTo(flooder);
  EXPECT_EQ(answers.size(), flood.size());
  EXPECT_EQ(countOf(answers, PacketType::kRetry), flood.size());
  EXPECT_EQ(server_.sslCtxRequests, contexts) << "TLS work for Initials without a token under pressure";
  EXPECT_EQ(connectionCount(), 1u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("[WARN] under pressure"), std::string::npos) << log.lines[0];

  // Two windows later nothing presses: the next client gets its
  // handshake at once.
  clockAhead_ = 2 * EndpointImpl::kPressureWindowNs;
  server_.endpoint().processConns();
  EXPECT_FALSE(serverImpl().answeringWithRetry());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[1].find("[WARN] pressure over"), std::string::npos) << log.lines[1];
  TestPeer other(QuicMode::kClient, clientCtx_.get(), 5002);
  std::vector<Bytes> fromOther;
  recordOnly(other, &fromOther);
  ASSERT_NE(other.connect(server_.address()), nullptr);
  other.endpoint().processConns();
  ASSERT_EQ(fromOther.size(), 1u);
  feed(server_, fromOther[0], loopback(5002));
  server_.endpoint().processConns();
  const std::vector<Bytes> toOther = takeSentTo(loopback(5002));
  EXPECT_FALSE(toOther.empty());
  EXPECT_EQ(countOf(toOther, PacketType::kRetry), 0u);
  EXPECT_EQ(connectionCount(), 2u);
  EXPECT_EQ(log.lines.size(), 2u);
}

}  // namespace
}  // namespace velto::remote::quic::test
