/*
 * Supplies the TLS contexts, the callback recorder and the simulated network that QUIC tests run
 * on. TestPeer hands its static handlers to an endpoint. Some of them receive the peer as a
 * context pointer, and the others find it from the connection through a registry shared under a
 * mutex. They file what they see in one record per connection, then or instead run the test's
 * hook. Pipe takes over each added peer's packet output, queues the datagrams and feeds them to
 * the peer whose address matches. Its run loop alternates processing and delivery, and sleeps only
 * when nothing is queued.
 */
#include "quic_test_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <thread>

namespace velto::remote::quic::test {

namespace {

// Guards registry(), since peers may be created, looked up and destroyed on different threads. It
// is not recursive, so no callback that uses of() may run while it is held.
std::mutex gRegistryMutex;
std::map<const QuicEndpoint*, TestPeer*>& registry() {
  static std::map<const QuicEndpoint*, TestPeer*> peers;
  return peers;
}

// The client's list is a run of length-prefixed names. With "DEDIZU" wanted and the list
// 2,"h3",6,"DEDIZU", the loop skips from 0 to 3, matches there and points `out` at offset 4. The
// result points into the client's list and is not copied. No match ends the handshake with a fatal
// alert.
int selectAlpn(SSL* /*ssl*/, const uint8_t** out, uint8_t* outLen, const uint8_t* in, unsigned inLen, void* arg) {
  const std::string& wanted = *static_cast<const std::string*>(arg);
  for (unsigned i = 0; i < inLen;) {
    unsigned len = in[i];
    // A length that runs past the end of the list stops the scan, so memcmp never reads beyond it.
    if (i + 1 + len > inLen) break;
    if (len == wanted.size() && memcmp(in + i + 1, wanted.data(), len) == 0) {
      *out = in + i + 1;
      *outLen = static_cast<uint8_t>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Ports and addresses are both in network byte order, so they compare without conversion. Anything
// but IPv4 never matches.
bool sameAddress(const sockaddr* a, const sockaddr_in& b) {
  if (a->sa_family != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(a);
  return in->sin_port == b.sin_port && in->sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

bssl::UniquePtr<SSL_CTX> makeServerSslCtx(const velto::test::TestPki& pki, const std::string& alpn) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // The context takes its own references to the certificate and key.
  velto::test::TestCertificate leaf = pki.issueLeaf(std::string("localhost"));
  SSL_CTX_use_certificate(ctx.get(), leaf.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.get());
  SSL_CTX_add1_chain_cert(ctx.get(), pki.intermediate().cert.get());
  // The callback gets only a raw pointer, so the name has to live on the heap as long as the
  // context can run a handshake. The ex-data slot below ties its lifetime to the context.
  auto* selected = new std::string(alpn);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectAlpn, selected);
  // The context lives for the test; the string is freed with it.
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                              [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
                                                // Runs when a context is freed. A context that never
                                                // filled this slot yields null, which delete
                                                // accepts.
                                                delete static_cast<std::string*>(ptr);
                                              });
  SSL_CTX_set_ex_data(ctx.get(), index, selected);
  return ctx;
}

bssl::UniquePtr<SSL_CTX> makeClientSslCtx(const velto::test::TestPki* trusted) {
  bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  if (trusted == nullptr) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  // The store takes its own reference to each certificate, so `trusted` need not outlive the
  // context.
  X509_STORE_add_cert(store, trusted->root().cert.get());
  X509_STORE_add_cert(store, trusted->intermediate().cert.get());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Reporting all `count` datagrams as sent keeps the endpoint from treating the output as blocked.
// The hook keeps the bare pointer `out`.
void recordOnly(TestPeer& peer, std::vector<std::vector<uint8_t>>* out) {
  peer.packetsOut = [out](const QuicOutSpec* specs, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const auto* base = static_cast<const uint8_t*>(specs[i].iov[0].iov_base);
      out->emplace_back(base, base + specs[i].iov[0].iov_len);
    }
    return static_cast<int>(count);
  };
}

// The server address is only a destination to write into the packets; no socket is opened.
// Connections are processed after each connect so that its first datagram comes out. A failed
// connect ends the loop, so the result can be shorter than `count`.
std::vector<std::vector<uint8_t>> firstInitials(SSL_CTX* clientCtx, size_t count) {
  const sockaddr_in anyServer = loopback(4433);
  TestPeer maker(QuicMode::kClient, clientCtx, 6000);
  std::vector<std::vector<uint8_t>> initials;
  recordOnly(maker, &initials);
  for (size_t i = 0; i < count; ++i) {
    if (maker.connect(reinterpret_cast<const sockaddr*>(&anyServer)) == nullptr) break;
    maker.endpoint().processConns();
  }
  return initials;
}

TestPeer::TestPeer(QuicMode mode, SSL_CTX* sslCtx, uint16_t port, QuicSettings settings)
    : sslCtx_(sslCtx), address_(loopback(port)) {
  callbacks_.onNewConn = handleNewConn;
  callbacks_.onConnClosed = handleConnClosed;
  callbacks_.onNewStream = handleNewStream;
  callbacks_.onRead = handleRead;
  callbacks_.onWrite = handleWrite;
  callbacks_.onClose = handleClose;
  callbacks_.onDatagramWrite = handleDatagramWrite;
  callbacks_.onDatagram = handleDatagram;
  callbacks_.onCloseFrameReceived = handleCloseFrame;
  callbacks_.packetsOut = handlePacketsOut;
  callbacks_.getSslCtx = handleGetSslCtx;
  QuicEndpointConfig config;
  config.mode = mode;
  config.settings = settings;
  // The endpoint is given pointers to this object and its callback table, so a peer has to stay at
  // one address for life.
  config.callbacks = &callbacks_;
  config.streamIfCtx = this;
  config.packetsOutCtx = this;
  endpoint_ = QuicEndpoint::create(config);
  if (!endpoint_) {
    ADD_FAILURE() << "endpoint not created";
    return;
  }
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  // Handlers that call of() work only from here on. A peer whose endpoint could not be created is
  // never registered.
  registry()[endpoint_.get()] = this;
}

TestPeer::~TestPeer() {
  // Connections still open report their end before the peer goes.
  endpoint_.reset();
  // Taken only after the endpoint is gone: closing handlers call of(), which needs both this mutex
  // and the entry. As endpoint_ is null by now, the entry is found by its value instead of its
  // key.
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  for (auto it = registry().begin(); it != registry().end();) {
    it = it->second == this ? registry().erase(it) : std::next(it);
  }
}

// `this` goes along as the peer context, which comes back in handleGetSslCtx.
QuicConnection* TestPeer::connect(const sockaddr* server) { return endpoint_->connect(address(), server, this, nullptr); }

// Throws std::out_of_range when the connection's endpoint is not registered.
TestPeer* TestPeer::of(QuicConnection* conn) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  return registry().at(conn->endpoint());
}

// Returns null for a connection that was never announced or has closed. Since closing clears
// `conn`, a later connection at the same memory address cannot be mistaken for the old one.
TestPeer::ConnRecord* TestPeer::record(QuicConnection* conn) {
  for (auto& rec : conns_) {
    if (rec->conn == conn) return rec.get();
  }
  return nullptr;
}

QuicConnCtx* TestPeer::handleNewConn(void* ctx, QuicConnection* conn) {
  auto* peer = static_cast<TestPeer*>(ctx);
  // Recorded before the hook runs, so the hook can already call record(conn). Records are held by
  // pointer and stay put when the vector grows.
  peer->conns_.push_back(std::make_unique<ConnRecord>());
  peer->conns_.back()->conn = conn;
  if (peer->onNewConn) peer->onNewConn(conn);
  return nullptr;
}

void TestPeer::handleConnClosed(QuicConnection* conn) {
  TestPeer* peer = of(conn);
  ConnRecord* rec = peer->record(conn);
  if (rec == nullptr) return;
  // The hook runs while the record still names the connection, so record(conn) works inside it.
  // The record itself stays for checks after the close.
  if (peer->onConnClosed) peer->onConnClosed(conn);
  rec->closed = true;
  rec->conn = nullptr;
}

QuicStreamCtx* TestPeer::handleNewStream(void* ctx, QuicStream* stream) {
  auto* peer = static_cast<TestPeer*>(ctx);
  ConnRecord* rec = peer->record(stream->connection());
  if (rec != nullptr) {
    rec->streams.push_back(stream);
    // Creates an empty entry, so a stream that never carries data still shows up in `byId`.
    rec->byId[stream->id()];
  }
  // Set before the hook, which can therefore turn reading off again.
  stream->wantRead(true);
  if (peer->onNewStream) peer->onNewStream(stream);
  return nullptr;
}

void TestPeer::handleRead(QuicStream* stream, QuicStreamCtx* /*ctx*/) {
  TestPeer* peer = of(stream->connection());
  if (peer->onRead) {
    peer->onRead(stream);
    return;
  }
  ConnRecord* rec = peer->record(stream->connection());
  char buf[64 * 1024];
  // One read of up to 64 KiB per call. A positive result is appended, zero marks the end of the
  // stream, and a negative one changes nothing.
  ssize_t n = stream->read(buf, sizeof(buf));
  if (n > 0 && rec != nullptr) rec->byId[stream->id()].received.append(buf, static_cast<size_t>(n));
  if (n == 0) {
    if (rec != nullptr) rec->byId[stream->id()].eof = true;
    stream->wantRead(false);
  }
}

void TestPeer::handleWrite(QuicStream* stream, QuicStreamCtx* /*ctx*/) {
  TestPeer* peer = of(stream->connection());
  if (peer->onWrite) {
    peer->onWrite(stream);
  } else {
    stream->wantWrite(false);
  }
}

void TestPeer::handleClose(QuicStream* stream, QuicStreamCtx* /*ctx*/) {
  TestPeer* peer = of(stream->connection());
  ConnRecord* rec = peer->record(stream->connection());
  if (rec == nullptr) return;
  rec->byId[stream->id()].closed = true;
  // The slot is nulled, not erased, so indexes keep their announcement order: closing B in {A, B,
  // C} leaves {A, null, C}.
  std::replace(rec->streams.begin(), rec->streams.end(), stream, static_cast<QuicStream*>(nullptr));
}

ssize_t TestPeer::handleDatagramWrite(QuicConnection* conn, void* buffer, size_t size) {
  TestPeer* peer = of(conn);
  // The offered size is noted even when no hook is set and the write is declined with -1.
  peer->offeredDatagramRoom.push_back(size);
  if (!peer->onDatagramWrite) {
    conn->wantDatagramWrite(false);
    return -1;
  }
  return peer->onDatagramWrite(conn, buffer, size);
}

void TestPeer::handleDatagram(QuicConnection* conn, const void* data, size_t size) {
  TestPeer* peer = of(conn);
  ConnRecord* rec = peer->record(conn);
  // record() also returns null after handleConnClosed, so a report arriving later than the close
  // is counted here too.
  if (rec == nullptr) {
    ++peer->reportsForUnannounced;
    return;
  }
  rec->datagrams.emplace_back(static_cast<const char*>(data), size);
}

void TestPeer::handleCloseFrame(QuicConnection* conn, int appError, uint64_t code, const char* reason, int len) {
  TestPeer* peer = of(conn);
  ConnRecord* rec = peer->record(conn);
  if (rec == nullptr) {
    ++peer->reportsForUnannounced;
    return;
  }
  // The reason is copied by its length and needs no terminator.
  rec->closeFrames.push_back(CloseFrame{appError, code, std::string(reason == nullptr ? "" : reason, static_cast<size_t>(len))});
}

int TestPeer::handlePacketsOut(void* ctx, const QuicOutSpec* specs, unsigned count) {
  auto* peer = static_cast<TestPeer*>(ctx);
  // Without a hook the datagrams vanish but count as sent.
  return peer->packetsOut ? peer->packetsOut(specs, count) : static_cast<int>(count);
}

SSL_CTX* TestPeer::handleGetSslCtx(void* peerCtx, const sockaddr* /*local*/) {
  auto* peer = static_cast<TestPeer*>(peerCtx);
  ++peer->sslCtxRequests;
  // The context is borrowed from whoever built the peer and must outlive its use here.
  return peer->sslCtx_;
}

void Pipe::add(TestPeer& peer) {
  peers_.push_back(&peer);
  // Replaces any earlier output hook. Both sides now hold bare pointers to each other, so the pipe
  // must exist for as long as the peer can send.
  peer.packetsOut = [this](const QuicOutSpec* specs, unsigned count) { return send(specs, count); };
}

TestPeer* Pipe::peerAt(const sockaddr* address) {
  for (TestPeer* peer : peers_) {
    // The address is read at each delivery, so setAddress() redirects even datagrams already
    // queued.
    if (sameAddress(address, *reinterpret_cast<const sockaddr_in*>(peer->address()))) return peer;
  }
  return nullptr;
}

int Pipe::send(const QuicOutSpec* specs, unsigned count) {
  std::uniform_real_distribution<double> chance(0, 1);
  for (unsigned i = 0; i < count; ++i) {
    uint64_t index = sent_++;
    // Dropped datagrams use up an index too, so numbering follows the sending order. When `dropIf`
    // matches, no random number is drawn, which shifts the later draws for the same seed.
    if ((dropIf && dropIf(index, specs[i])) || chance(random_) < faults.drop) {
      ++dropped_;
      continue;
    }
    Datagram d;
    for (size_t v = 0; v < specs[i].iovlen; ++v) {
      const auto* base = static_cast<const uint8_t*>(specs[i].iov[v].iov_base);
      d.bytes.insert(d.bytes.end(), base, base + specs[i].iov[v].iov_len);
    }
    memcpy(&d.from, specs[i].local, sizeof(sockaddr_in));
    memcpy(&d.to, specs[i].dest, sizeof(sockaddr_in));
    // The copy must be queued before `d` is moved from below. If the original is then held back,
    // the duplicate overtakes it.
    if (chance(random_) < faults.duplicate) inFlight_.push_back(d);
    if (chance(random_) < faults.reorder) {
      heldBack_.push_back(std::move(d));
    } else {
      inFlight_.push_back(std::move(d));
    }
  }
  // Drops are reported as sent, so the sender sees them as loss in the network and not as a failed
  // send.
  return static_cast<int>(count);
}

bool Pipe::deliver() {
  bool any = !inFlight_.empty() || !heldBack_.empty();
  // Held-back datagrams go out behind the ones sent after them.
  std::deque<Datagram> batch;
  // Emptying the queue first means that anything sent while this batch is fed waits for the next
  // call and cannot disturb the loop. If 0, 1 and 2 were sent and 1 was held back, the batch is 0,
  // 2, 1.
  batch.swap(inFlight_);
  for (auto& d : heldBack_) batch.push_back(std::move(d));
  heldBack_.clear();
  for (Datagram& d : batch) {
    TestPeer* to = peerAt(reinterpret_cast<const sockaddr*>(&d.to));
    // A datagram for an address that no peer has is discarded, yet deliver() still returns true
    // for it.
    if (to == nullptr) continue;
    // The receiver is passed as the peer context, so a connection begun by this packet asks that
    // peer for its TLS context.
    to->endpoint().packetIn(d.bytes.data(), d.bytes.size(), reinterpret_cast<const sockaddr*>(&d.to),
                            reinterpret_cast<const sockaddr*>(&d.from), to, 0);
  }
  return any;
}

bool Pipe::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked once per pass, so a slow pass can overrun the limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    for (TestPeer* peer : peers_) peer->endpoint().processConns();
    // Delivered packets may call for answers, so the connections are processed again without
    // sleeping.
    if (deliver()) continue;
    // Nothing in flight: wait for the earliest timer (time must pass for
    // loss recovery and time-outs; nothing else can happen meanwhile).
    int wait = 100000;
    bool any = false;
    for (TestPeer* peer : peers_) {
      int diff = 0;
      if (peer->endpoint().earliestAdvTick(&diff)) {
        any = true;
        // Times are in microseconds: timers due in 25000 and 4000 give a sleep of 4000. One that
        // is already due gives zero or less and skips the sleep.
        wait = std::min(wait, diff);
      }
    }
    // With no timer set at all, `done` is polled about every millisecond.
    if (!any) wait = 1000;
    if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(std::min(wait, 100000)));
  }
  return true;
}

}  // namespace velto::remote::quic::test
