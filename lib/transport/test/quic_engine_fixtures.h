// Fixtures of the engine and transport tests and benchmarks: a delegate that
// records what an engine reports, a gate that holds an engine thread inside a
// callback, the certificates and TLS builders of one run, a bare client on
// the QUIC layer and a relay that drops packets.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filesystem_pkey_provider.h"
#include "gate.h"
#include "hang_guard.h"
#include "quic/layer/quic_endpoint.h"
#include "quic/layer/quic_endpoint_impl.h"
#include "quic/quic_engine.h"
#include "quic/ssl_context_builder.h"
#include "quic/stream_handshake.h"
#include "quic_transport_base.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"

namespace velto::test {

namespace quic = remote::quic;
using remote::QuicConnCtx;
using remote::QuicEngine;
using remote::QuicEngineIfc;
using remote::QuicSocket;
using remote::QuicSocketIfc;
using remote::QuicStreamCtx;
using remote::SslContextBuilder;
using remote::SslContextExData;
using remote::StreamType;

struct CloseFrame {
  bool isAppError;
  uint64_t code;
  std::string reason;
};

class RecordingDelegate : public QuicEngineIfc::Delegate {
 public:
  struct Events {
    int connected = 0;
    std::map<uint32_t, std::string> received;  // by stream id, concatenated
    std::vector<uint32_t> sent;
    std::vector<std::string> datagrams;
    std::vector<bool> disconnects;
    std::vector<CloseFrame> closeFrames;
    std::vector<uint32_t> closedStreams;
  };

  void onConnected() override { record([](Events& e) { ++e.connected; }); }
  void onMessage(uint32_t streamId, void* data, size_t length) override {
    std::function<void(const std::string&)> hook;
    record([&](Events& e) {
      e.received[streamId].append(static_cast<const char*>(data), length);
      hook = messageHook;
    });
    if (hook) hook(std::string(static_cast<const char*>(data), length));
    messageGate.pass();
  }
  // Runs inside onMessage, on the engine's thread with its lock held.
  void setMessageHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex);
    messageHook = std::move(hook);
  }
  void onMessageSent(uint32_t msgId) override {
    record([&](Events& e) { e.sent.push_back(msgId); });
    sentGate.pass();
  }
  void onDatagram(void* data, size_t length) override {
    record([&](Events& e) { e.datagrams.emplace_back(static_cast<const char*>(data), length); });
  }
  void onDisconnected(bool certificateVerificationFailed) override {
    record([&](Events& e) { e.disconnects.push_back(certificateVerificationFailed); });
  }
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override {
    record([&](Events& e) { e.closeFrames.push_back({isAppError, code, std::move(reason)}); });
  }
  void onStreamClosed(uint32_t streamId) override {
    record([&](Events& e) { e.closedStreams.push_back(streamId); });
  }

  // Waits until `pred` holds for the events seen so far.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kHangGuard, [&] { return pred(events); });
  }
  Events snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  Gate messageGate;  // holds the thread in onMessage
  Gate sentGate;     // holds the thread in onMessageSent

 private:
  template <typename F>
  void record(F change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change(events);
    }
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  Events events;
  std::function<void(const std::string&)> messageHook;
};

// Takes stream bytes the way the transports do: reassembles frames (each
// recorded as received bytes of its stream), frees an ended stream's
// buffer, clears them all at a disconnection, and closes a connection whose
// buffers pass their limit.
class FramingDelegate : public RecordingDelegate, public remote::QuicTransportBase {
 public:
  explicit FramingDelegate(size_t limit = kMaxBufferedBytes) : QuicTransportBase(limit) {}

  // The engine to close connections on; set before it connects.
  void attach(QuicEngineIfc* engine) { this->engine = engine; }

  void onMessage(uint32_t streamId, void* data, size_t length) override {
    const FrameCallback onFrame = [&](uint8_t* payload, size_t size, Clock::time_point) {
      RecordingDelegate::onMessage(streamId, payload, size);
      return true;
    };
    if (!readRawProtoMessagesFromBuffer(streamId, data, length, onFrame) && bufferLimitExceeded()) {
      engine.load()->closeConnection(kBufferLimitErrorCode, kBufferLimitReason);
    }
  }
  void onStreamClosed(uint32_t streamId) override {
    releaseAccumulator(streamId);
    RecordingDelegate::onStreamClosed(streamId);
  }
  void onDisconnected(bool certificateVerificationFailed) override {
    clearAccumulator();
    RecordingDelegate::onDisconnected(certificateVerificationFailed);
  }

 private:
  std::atomic<QuicEngineIfc*> engine{nullptr};
};

inline bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

inline uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The send queue of the first stream of `type`, or null.
inline std::shared_ptr<remote::quic::MessageQueue> queueOf(QuicEngine& engine, StreamType type) {
  return engine.getEngineCtx()->withConnection(
      [&](const remote::QuicConnCtx* conn) -> std::shared_ptr<remote::quic::MessageQueue> {
        const remote::QuicStreamCtx* stream = remote::findStreamByType(conn, type);
        return stream ? stream->sendQueue : nullptr;
      });
}

// The header of a message frame that announces `payload` bytes.
inline std::string frameHeader(uint32_t payload) {
  std::string header;
  for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>(payload >> shift));
  return header;
}

// The handshake unit of a peer that opens a stream for upstream messages.
inline std::string upstreamRequestUnit() {
  remote::CreateStreamRequest request;
  request.set_request_id(1);
  request.set_stream_type(remote::STREAM_TYPE_UPSTREAM);
  return remote::makeHandshakeUnit(request.SerializeAsString());
}

// Polls a condition that no callback announces; a hang guard only.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Certificates and TLS builders of one test.
class Tls {
 public:
  Tls() {
    const auto files = pki.issueLeaf(std::string("localhost")).writeFiles(dir.path().string(), "server");
    certPath = files.certPath;
    keyPath = files.keyPath;
    trustDir = pki.writeTrustDirectory((dir.path() / "ca").string());
    otherTrustDir = TestPki("Other Root", "Other Intermediate").writeTrustDirectory((dir.path() / "other").string());
  }

  std::shared_ptr<SslContextBuilder> serverBuilder() const {
    auto builder = std::make_shared<SslContextBuilder>();
    builder->setCertLocation(certPath).setPrivateKeyLocation(keyPath).setPKeyProvider(provider);
    return builder;
  }
  // A client that verifies the server against `trust`.
  std::shared_ptr<SslContextBuilder> clientBuilder(const std::string& trust) const {
    auto builder = std::make_shared<SslContextBuilder>();
    builder->setVerifyCert(true).setVerifyLocation(trust).setPKeyProvider(provider);
    return builder;
  }

  // Contexts keep only the provider's raw pointer: it lives as long as the
  // certificates, longer than any engine of the test.
  std::shared_ptr<remote::PKeyProvider> provider = std::make_shared<remote::FilesystemPKeyProvider>();
  ScopedTmpDir dir;
  TestPki pki;
  std::string certPath;
  std::string keyPath;
  std::string trustDir;
  std::string otherTrustDir;
};

// A bare client on the QUIC layer that writes whatever bytes a test gives it
// on streams it opens, to probe the server engine's stream handshake.
class RawClient : private QuicSocketIfc::Delegate {
 public:
  RawClient(std::unique_ptr<SslContextExData> tls, uint16_t port) : tls(std::move(tls)) {
    // The connection's context carries the raw client itself.
    callbacks.onNewConn = [](void* self, quic::QuicConnection*) { return reinterpret_cast<QuicConnCtx*>(self); };
    callbacks.onConnClosed = [](quic::QuicConnection*) {};
    callbacks.onNewStream = &RawClient::onNewStream;
    callbacks.onRead = &RawClient::onRead;
    callbacks.onWrite = &RawClient::onWrite;
    callbacks.onClose = [](quic::QuicStream* stream, QuicStreamCtx*) { self(stream)->closed(stream); };
    callbacks.onDatagramWrite = [](quic::QuicConnection*, void*, size_t) -> ssize_t { return -1; };
    callbacks.onDatagram = [](quic::QuicConnection*, const void*, size_t) {};
    callbacks.onCloseFrameReceived = [](quic::QuicConnection* c, int app, uint64_t code, const char* reason, int n) {
      auto* raw = reinterpret_cast<RawClient*>(c->ctx());
      raw->closeFrames.push_back({app == 1, code, std::string(reason, static_cast<size_t>(n))});
      raw->cv.notify_all();
    };
    callbacks.packetsOut = [](void* ctx, const quic::QuicOutSpec* specs, unsigned count) {
      auto* raw = static_cast<RawClient*>(ctx);
      unsigned sent = 0;
      while (sent < count && raw->socket.sendPacket(specs[sent].dest, const_cast<iovec*>(specs[sent].iov),
                                                     specs[sent].iovlen)) {
        ++sent;
      }
      return static_cast<int>(sent);
    };
    callbacks.getSslCtx = [](void* peerCtx, const sockaddr*) { return static_cast<RawClient*>(peerCtx)->tls->context; };

    quic::QuicEndpointConfig config;
    config.mode = quic::QuicMode::kClient;
    config.callbacks = &callbacks;
    config.streamIfCtx = this;
    config.packetsOutCtx = this;
    endpoint = quic::QuicEndpoint::create(config);
    EXPECT_NE(endpoint, nullptr);
    EXPECT_TRUE(socket.connect("127.0.0.1", port, this));
    std::lock_guard<std::mutex> lock(mutex);
    const sockaddr_storage local = socket.getLocalAddress();
    const sockaddr_storage remote = socket.getRemoteAddress();
    conn = endpoint->connect(reinterpret_cast<const sockaddr*>(&local), reinterpret_cast<const sockaddr*>(&remote),
                             this, nullptr);
    EXPECT_NE(conn, nullptr);
    loop = std::thread([this] { run(); });
  }

  ~RawClient() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    loop.join();
    socket.disconnect();
    std::lock_guard<std::mutex> lock(mutex);
    endpoint.reset();
  }

  // Opens a stream and returns its QUIC id once the layer made it.
  uint64_t openStream() {
    std::unique_lock<std::mutex> lock(mutex);
    const size_t before = streams.size();
    conn->makeStream();
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return streams.size() > before; }));
    return streams.back().id;
  }

  // Asks for a stream without waiting for it.
  void requestStream() {
    std::lock_guard<std::mutex> lock(mutex);
    conn->makeStream();
    cv.notify_all();
  }

  // Streams the layer has made so far, open or not.
  size_t streamsMade() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams.size();
  }

  // Streams the server's credit still lets this client open.
  uint64_t streamsLeft() {
    std::lock_guard<std::mutex> lock(mutex);
    return ngtcp2_conn_get_streams_bidi_left(quic::ConnectionImpl::of(conn)->conn_);
  }

  // Once everything written has gone out: asks the server to stop sending
  // and ends this side's direction.
  void closeStream(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    Stream& s = find(id);
    s.close = true;
    if (s.stream && s.out.empty()) {
      s.stream->close();
    } else if (s.stream) {
      s.stream->wantWrite(true);
    }
    cv.notify_all();
  }

  // Resets this side's direction at once.
  void resetStream(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    ngtcp2_conn_shutdown_stream_write(quic::ConnectionImpl::of(conn)->conn_, static_cast<int64_t>(id), 7);
    if (find(id).stream) find(id).stream->flush();
    cv.notify_all();
  }

  // Waits until `count` more passes of the client's loop have run.
  void waitForPasses(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    const uint64_t until = passes + count;
    EXPECT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return passes >= until; }));
  }

  // The first close frame the server sent, once it came.
  bool waitForCloseFrame(CloseFrame& frame) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!cv.wait_for(lock, kHangGuard, [&] { return !closeFrames.empty(); })) return false;
    frame = closeFrames.front();
    return true;
  }

  void write(uint64_t id, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    Stream& s = find(id);
    s.out += bytes;
    if (s.stream) s.stream->wantWrite(true);
    cv.notify_all();
  }

  // Ends this side's direction once everything written has gone out.
  void finish(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    find(id).finish = true;
    if (find(id).stream) find(id).stream->wantWrite(true);
    cv.notify_all();
  }

  // Closes the connection, as a client that leaves does.
  void closeConnection() {
    std::lock_guard<std::mutex> lock(mutex);
    conn->close();
    cv.notify_all();
  }

  // What the server sent on the stream, once at least `size` bytes came.
  std::string received(uint64_t id, size_t size) {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kHangGuard, [&] { return find(id).in.size() >= size; }));
    return find(id).in;
  }

 private:
  struct Stream {
    uint64_t id;
    quic::QuicStream* stream;
    std::string out;
    std::string in;
    bool finish = false;
    bool close = false;
  };

  static RawClient* self(quic::QuicStream* stream) {
    return reinterpret_cast<RawClient*>(stream->connection()->ctx());
  }

  static QuicStreamCtx* onNewStream(void* ctx, quic::QuicStream* stream) {
    auto* raw = static_cast<RawClient*>(ctx);
    raw->streams.push_back({stream->id(), stream, {}, {}});
    stream->wantRead(true);
    raw->cv.notify_all();
    return nullptr;
  }
  static void onRead(quic::QuicStream* stream, QuicStreamCtx*) {
    RawClient* raw = self(stream);
    char buffer[4096];
    const ssize_t n = stream->read(buffer, sizeof buffer);
    if (n > 0) raw->find(stream->id()).in.append(buffer, static_cast<size_t>(n));
    if (n == 0) stream->wantRead(false);
    raw->cv.notify_all();
  }
  static void onWrite(quic::QuicStream* stream, QuicStreamCtx*) {
    Stream& s = self(stream)->find(stream->id());
    const ssize_t n = stream->write(s.out.data(), s.out.size());
    if (n > 0) s.out.erase(0, static_cast<size_t>(n));
    if (!s.out.empty()) return;
    stream->flush();
    if (s.finish) stream->shutdown(1);
    stream->wantWrite(false);
    if (s.close) stream->close();
  }
  void closed(quic::QuicStream* stream) {
    for (Stream& s : streams) {
      if (s.stream == stream) s.stream = nullptr;
    }
  }

  Stream& find(uint64_t id) {
    for (Stream& s : streams) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no stream " << id;
    static Stream none{};
    return none;
  }

  void onPacket(void* data, size_t length, sockaddr_storage* local, sockaddr_storage* peer, int ecn) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!endpoint) return;
    endpoint->packetIn(static_cast<const unsigned char*>(data), length, reinterpret_cast<const sockaddr*>(local),
                       reinterpret_cast<const sockaddr*>(peer), this, ecn);
    cv.notify_all();
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      endpoint->processConns();
      if (endpoint->hasUnsentPackets()) endpoint->sendUnsentPackets();
      ++passes;
      cv.notify_all();
      int diff = 0;
      const auto wait = endpoint->earliestAdvTick(&diff) ? std::chrono::microseconds(std::max(diff, 0)) : std::chrono::microseconds(1000);
      cv.wait_for(lock, std::min<std::chrono::microseconds>(wait, std::chrono::milliseconds(1)));
    }
  }

  std::unique_ptr<SslContextExData> tls;
  quic::QuicCallbacks callbacks{};
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  QuicSocket socket{QuicSocket::Mode::Client};
  std::unique_ptr<quic::QuicEndpoint> endpoint;
  quic::QuicConnection* conn = nullptr;
  std::vector<Stream> streams;
  std::vector<CloseFrame> closeFrames;
  uint64_t passes = 0;
  std::thread loop;
};

// A UDP relay between a client and the server on loopback that drops every
// seventh datagram towards the client while `dropping` is set, and every
// datagram longer than `largest` either way.
class LossyRelay {
 public:
  explicit LossyRelay(uint16_t serverPort) {
    clientSide = bound();
    serverSide = bound();
    server.sin_family = AF_INET;
    server.sin_port = htons(serverPort);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    thread = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stopping = true;
    thread.join();
    ::close(clientSide);
    ::close(serverSide);
  }

  uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(clientSide, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  std::atomic<bool> dropping{false};
  std::atomic<ssize_t> largest{65536};

 private:
  static int bound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  void run() {
    char buffer[65536];
    sockaddr_in client{};
    unsigned towardsClient = 0;
    while (!stopping) {
      pollfd fds[2] = {{clientSide, POLLIN, 0}, {serverSide, POLLIN, 0}};
      if (::poll(fds, 2, 5) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t length = sizeof client;
        const ssize_t n = ::recvfrom(clientSide, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &length);
        if (n > 0 && n <= largest) ::sendto(serverSide, buffer, n, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(serverSide, buffer, sizeof buffer, 0);
        if (n <= 0 || client.sin_port == 0) continue;
        if (n > largest || (dropping && ++towardsClient % 7 == 0)) continue;
        ::sendto(clientSide, buffer, n, 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
    }
  }

  int clientSide = -1;
  int serverSide = -1;
  sockaddr_in server{};
  std::atomic<bool> stopping{false};
  std::thread thread;
};

}  // namespace velto::test
