// Test fixtures for the QUIC layer: TLS contexts, an endpoint that records
// what its callbacks see, and an in-memory packet pipe between two
// endpoints that can drop, reorder and duplicate datagrams.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quic/layer/quic_endpoint.h"
#include "test_certificates.h"

namespace velto::remote::quic::test {

// A TLS 1.3 server context with a leaf of `pki` and ALPN selection of
// `alpn` (the only protocol it accepts).
bssl::UniquePtr<SSL_CTX> makeServerSslCtx(const velto::test::TestPki& pki, const std::string& alpn = "DEDIZU");
// A TLS 1.3 client context; verifies the server against `trusted` when
// given, else verifies nothing.
bssl::UniquePtr<SSL_CTX> makeClientSslCtx(const velto::test::TestPki* trusted);

// A test PKI, a server context with a leaf of it and a client context
// that trusts it.
struct TestTls {
  velto::test::TestPki pki;
  bssl::UniquePtr<SSL_CTX> serverCtx = makeServerSslCtx(pki);
  bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(&pki);
};

sockaddr_in loopback(uint16_t port);

// The first datagrams (each an Initial) of `count` clients made with
// `clientCtx` that never answer, every one with connection IDs of its own.
std::vector<std::vector<uint8_t>> firstInitials(SSL_CTX* clientCtx, size_t count);

// Everything an endpoint's callbacks report, per connection and stream.
class TestPeer {
 public:
  struct StreamRecord {
    std::string received;
    bool eof = false;
    bool closed = false;
  };
  struct CloseFrame {
    int appError;
    uint64_t code;
    std::string reason;
  };
  struct ConnRecord {
    QuicConnection* conn = nullptr;  // null once closed
    std::vector<QuicStream*> streams;  // in announcement order; null once closed
    std::map<uint64_t, StreamRecord> byId;
    std::vector<std::string> datagrams;
    std::vector<CloseFrame> closeFrames;
    bool closed = false;
  };

  TestPeer(QuicMode mode, SSL_CTX* sslCtx, uint16_t port, QuicSettings settings = QuicSettings());
  ~TestPeer();

  QuicEndpoint& endpoint() { return *endpoint_; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
  void setAddress(const sockaddr_in& address) { address_ = address; }
  // Opens a client connection to `server`.
  QuicConnection* connect(const sockaddr* server);

  std::vector<std::unique_ptr<ConnRecord>>& conns() { return conns_; }
  ConnRecord* record(QuicConnection* conn);

  // Hooks, called after the recording. Defaults: accept connections,
  // read every stream, write nothing.
  std::function<void(QuicConnection*)> onNewConn;
  std::function<void(QuicStream*)> onNewStream;
  std::function<void(QuicStream*)> onRead;  // replaces the recording read
  std::function<void(QuicStream*)> onWrite;
  std::function<ssize_t(QuicConnection*, void*, size_t)> onDatagramWrite;
  std::function<void(QuicConnection*)> onConnClosed;
  // Sends the datagrams handed out; returns how many went.
  std::function<int(const QuicOutSpec*, unsigned)> packetsOut;

  std::vector<size_t> offeredDatagramRoom;  // every size onDatagramWrite got
  // Datagrams and close frames reported for a connection never announced.
  size_t reportsForUnannounced = 0;
  // TLS contexts asked for: one for each connection that the endpoint
  // began to make, before any TLS work on it.
  size_t sslCtxRequests = 0;

 private:
  static QuicConnCtx* handleNewConn(void* ctx, QuicConnection* conn);
  static void handleConnClosed(QuicConnection* conn);
  static QuicStreamCtx* handleNewStream(void* ctx, QuicStream* stream);
  static void handleRead(QuicStream* stream, QuicStreamCtx* ctx);
  static void handleWrite(QuicStream* stream, QuicStreamCtx* ctx);
  static void handleClose(QuicStream* stream, QuicStreamCtx* ctx);
  static ssize_t handleDatagramWrite(QuicConnection* conn, void* buffer, size_t size);
  static void handleDatagram(QuicConnection* conn, const void* data, size_t size);
  static void handleCloseFrame(QuicConnection* conn, int appError, uint64_t code, const char* reason, int len);
  static int handlePacketsOut(void* ctx, const QuicOutSpec* specs, unsigned count);
  static SSL_CTX* handleGetSslCtx(void* peerCtx, const sockaddr* local);
  static TestPeer* of(QuicConnection* conn);

  QuicCallbacks callbacks_{};
  SSL_CTX* sslCtx_;
  sockaddr_in address_;
  std::unique_ptr<QuicEndpoint> endpoint_;
  std::vector<std::unique_ptr<ConnRecord>> conns_;
};

// Makes `peer` record every datagram it hands out, and send none.
void recordOnly(TestPeer& peer, std::vector<std::vector<uint8_t>>* out);

// Two or more peers joined by an in-memory network, driven on the calling
// thread. Every datagram may be dropped, held back (reordered) or
// duplicated with the given probabilities.
class Pipe {
 public:
  struct Faults {
    double drop = 0;
    double reorder = 0;
    double duplicate = 0;
  };

  explicit Pipe(uint32_t seed = 1) : random_(seed) {}
  void add(TestPeer& peer);
  Faults faults;
  // Drops only these datagrams, numbered from 0 in the order sent, in
  // addition to the random faults.
  std::function<bool(uint64_t index, const QuicOutSpec&)> dropIf;
  uint64_t sent() const { return sent_; }
  uint64_t dropped() const { return dropped_; }

  // Runs the peers until `done` holds; false after `limit` (a hang guard).
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  struct Datagram {
    std::vector<uint8_t> bytes;
    sockaddr_storage from;
    sockaddr_storage to;
  };
  int send(const QuicOutSpec* specs, unsigned count);
  TestPeer* peerAt(const sockaddr* address);
  bool deliver();

  std::vector<TestPeer*> peers_;
  std::deque<Datagram> inFlight_;
  std::vector<Datagram> heldBack_;
  std::mt19937 random_;
  uint64_t sent_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace velto::remote::quic::test
