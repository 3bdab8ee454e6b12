// The endpoint, connection and stream objects behind the public handles.
// Internal to the layer.
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/layer/quic_endpoint.h"
#include "quic/layer/quic_retry_token.h"
#include "quic/layer/quic_stream_buffers.h"
#include "quic/layer/quic_tls_session.h"

namespace velto::remote::quic {

class ConnectionImpl;
class EndpointImpl;

// Monotonic time in nanoseconds, ngtcp2's clock.
ngtcp2_tstamp nowNs();

inline socklen_t lengthOf(const sockaddr* address) {
  return address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

class StreamImpl final : public QuicStream {
 public:
  StreamImpl(ConnectionImpl* conn, int64_t id) : conn_(conn), id_(id) {}

  static StreamImpl* of(QuicStream* s) { return static_cast<StreamImpl*>(s); }
  static const StreamImpl* of(const QuicStream* s) { return static_cast<const StreamImpl*>(s); }

  ConnectionImpl* conn_;
  int64_t id_;
  QuicStreamCtx* ctx_ = nullptr;
  bool announced_ = false;
  bool wantRead_ = false;
  bool wantWrite_ = false;

  SendBuffer send_;
  bool finRequested_ = false;  // shutdown(1): FIN after the buffered bytes
  bool finSent_ = false;
  bool writeDead_ = false;     // ngtcp2 refuses writes (the peer's STOP_SENDING, a reset)
  bool blocked_ = false;       // stream flow control, until the peer extends it

  RecvBuffer recv_;
  bool finReceived_ = false;
  bool eofRead_ = false;       // read() returned 0
  bool resetReceived_ = false;
  bool readShut_ = false;

  bool userClosed_ = false;
  bool transportClosed_ = false;  // ngtcp2 closed the stream

  bool readable() const {
    return wantRead_ && !readShut_ && (recv_.size() > 0 || finReceived_ || resetReceived_);
  }
  // Bytes write() would take now.
  uint64_t writeCredit() const;
  bool writable() const { return wantWrite_ && !writeDead_ && !finRequested_ && writeCredit() > 0; }
  bool hasDataToSend() const { return !writeDead_ && !blocked_ && (send_.unsent() > 0 || (finRequested_ && !finSent_)); }
  bool finished() const {
    return transportClosed_ && (userClosed_ || readShut_ || eofRead_ || resetReceived_);
  }
};

class ConnectionImpl final : public QuicConnection {
 public:
  enum class State {
    kHandshake,
    kOpen,
    kClosing,   // our CONNECTION_CLOSE went out; late packets get it again
    kDraining,  // the peer's close arrived; late packets are dropped
    kDead,      // to be freed
  };

  ConnectionImpl(EndpointImpl* endpoint, bool server, void* peerCtx);
  ~ConnectionImpl();

  static ConnectionImpl* of(QuicConnection* c) { return static_cast<ConnectionImpl*>(c); }
  static const ConnectionImpl* of(const QuicConnection* c) { return static_cast<const ConnectionImpl*>(c); }

  // Client: dcid chosen here. Server: from the accepted Initial header;
  // `odcid` is the client's first destination ID when the Initial carried
  // a valid Retry token (the address is validated), else null.
  bool initClient(const sockaddr* local, const sockaddr* peer, const char* hostname);
  bool initServer(const sockaddr* local, const sockaddr* peer, const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid);

  // Feeds one datagram that the endpoint routed here.
  void read(const uint8_t* data, size_t len, const sockaddr* peer, int ecn);
  // One processing pass: timers, announcements, callbacks, packets, closes.
  void process(ngtcp2_tstamp now);
  // Time of the next needed pass (0 = now), or UINT64_MAX.
  ngtcp2_tstamp nextTick() const;
  // Ends every stream and reports the connection closed, if not done yet.
  void reportClosed();

  bool live() const { return state_ == State::kHandshake || state_ == State::kOpen; }

  EndpointImpl* endpoint_;
  bool server_;
  void* peerCtx_;
  State state_ = State::kHandshake;
  ngtcp2_conn* conn_ = nullptr;
  QuicTlsSession tls_;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  sockaddr_storage remote_{};
  socklen_t remoteLen_ = 0;
  QuicConnCtx* ctx_ = nullptr;
  QuicCid id_;
  std::vector<std::string> cids_;  // keys under which the endpoint routes here

  std::map<int64_t, std::unique_ptr<StreamImpl>> streams_;
  std::vector<int64_t> newPeerStreams_;
  size_t pendingStreamRequests_ = 0;
  bool goingAway_ = false;

  bool wantDatagram_ = false;
  size_t declinedDatagramRoom_ = 0;  // room offered when the user last declined
  std::vector<uint8_t> pendingDatagram_;
  bool hasPendingDatagram_ = false;
  uint64_t nextDatagramId_ = 0;
  static constexpr size_t kMaxEarlyDatagrams = 16;
  std::vector<std::vector<uint8_t>> earlyDatagrams_;  // received before the announcement

  bool handshakeCompleted_ = false;
  bool validated_ = false;  // a server's: its Initial carried a valid Retry token
  bool announced_ = false;
  bool closedReported_ = false;
  bool needsWrite_ = true;

  enum class CloseRequest { kNone, kGraceful, kAbort };
  CloseRequest closeRequest_ = CloseRequest::kNone;
  ngtcp2_connection_close_error closeError_{};
  std::string closeReason_;
  std::vector<uint8_t> closePacket_;
  uint64_t latePackets_ = 0;  // received while closing
  ngtcp2_tstamp closeDeadline_ = 0;

  uint64_t unsentTotal_ = 0;  // unsent bytes over all send buffers
  std::atomic<uint64_t> cwnd_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<size_t> maxDatagram_{0};  // datagramRoom() at the last processing

  // ngtcp2 callbacks (user_data is the ConnectionImpl).
  static const ngtcp2_callbacks kCallbacks;

  void requestClose(CloseRequest kind, const ngtcp2_connection_close_error& error, const char* reason);
  // Room for one datagram in a packet of the current size; 0 when the peer
  // takes none or the 1-RTT keys are not there yet.
  size_t datagramRoom() const;
  // Whether one more datagram packet leaves room in the congestion window
  // for a keep-alive PING, also after a congestion event (see process()).
  bool datagramFitsWindow() const;
  void onLostPacketLog(const void* data, size_t len);
  // Counts `len` of the stream's unsent bytes as sent (handed to ngtcp2);
  // never more than it holds unsent, so neither counter can wrap.
  void consumeUnsent(StreamImpl* stream, uint64_t len);
  // Forgets a stream's unsent bytes (its write side is gone).
  void drop(StreamImpl* stream);

 private:
  // Stores the path's addresses; returns the TLS context for it (null:
  // refused).
  SSL_CTX* setPath(const sockaddr* local, const sockaddr* peer);
  ngtcp2_path ownPath();
  void fillSettings(ngtcp2_settings* settings, const ngtcp2_cid& odcid) const;
  void fillParams(ngtcp2_transport_params* params) const;
  bool finishInit(const ngtcp2_cid& scid, SSL_CTX* sslCtx, const char* hostname);
  void handleReadError(int rv);
  void handleFatal(int liberr);
  void enterClosed(State state);
  void announce();
  void openRequestedStreams();
  void runStreamCallbacks();
  void writePackets(ngtcp2_tstamp now);
  bool writeClose(ngtcp2_tstamp now);
  bool offerDatagram();
  StreamImpl* nextStreamToSend(size_t* cursor);
  void reapStreams();
  bool hasImmediateWork() const;
  void publishStats();
  ngtcp2_tstamp closingPeriod() const;
};

class EndpointImpl final : public QuicEndpoint {
 public:
  explicit EndpointImpl(const QuicEndpointConfig& config) : config_(config), callbacks_(*config.callbacks) {}
  ~EndpointImpl() override;

  int packetIn(const unsigned char* data, size_t len, const sockaddr* local, const sockaddr* peer, void* peerCtx,
               int ecn) override;
  void processConns() override;
  bool hasUnsentPackets() const override { return blocked_; }
  void sendUnsentPackets() override;
  bool earliestAdvTick(int* diffUs) const override;
  QuicConnection* connect(const sockaddr* local, const sockaddr* peer, void* peerCtx, const char* hostname) override;
  void cooldown() override;

  // Room for one more packet: a buffer of kMaxPacketSize bytes, or null
  // when packetsOut refused earlier packets.
  uint8_t* packetBuffer();
  // Queues the packet just written into packetBuffer(); sends the batch
  // when it is full.
  void commitPacket(size_t len, const ngtcp2_path& path, int ecn, void* peerCtx);
  void flushPackets();
  void route(const std::string& key, ConnectionImpl* conn);
  void unroute(const std::string& key, const ConnectionImpl* conn);

  // Connections held, in any state.
  size_t connectionCount() const { return conns_.size(); }
  // Whether Initials without a token are answered with Retry now.
  bool answeringWithRetry() const { return retrying_; }
  // The clock of address validation (when tokens are made and judged, and
  // how many handshakes were asked for lately); tests move it.
  void setClock(std::function<ngtcp2_tstamp()> clock) { clock_ = std::move(clock); }

  static constexpr size_t kMaxPacketSize = 1500;
  static constexpr size_t kBatchSize = 64;
  // Connections a server holds at most, in any state, so a flood of
  // Initials stays bounded. An Initial whose address is validated that
  // would open one more takes the place of a half-open handshake
  // (halfOpenToEvict), or is dropped when there is none.
  static constexpr size_t kMaxServerConnections = 32;
  // Under pressure a server answers Initials without a token with Retry:
  // when its slots are full, or when more new handshakes than it holds
  // connections were asked for within the last one to two seconds (a
  // handshake holds its slot for seconds when the client never answers,
  // and each one costs a certificate signature). It goes on until at most
  // half the slots are held and at most half as many were asked for.
  static constexpr size_t kNewHandshakesUnderPressure = kMaxServerConnections;
  static constexpr ngtcp2_tstamp kPressureWindowNs = 1'000'000'000;

  QuicEndpointConfig config_;
  QuicCallbacks callbacks_;

 private:
  struct Slot {
    std::array<uint8_t, kMaxPacketSize> data;
    size_t len = 0;
    sockaddr_storage local{};
    sockaddr_storage dest{};
    iovec iov{};
    void* peerCtx = nullptr;
    int ecn = 0;
  };

  // The fixed-key AEAD context of Retry integrity tags.
  struct RetryAead {
    RetryAead();
    ~RetryAead();
    RetryAead(const RetryAead&) = delete;
    RetryAead& operator=(const RetryAead&) = delete;
    ngtcp2_crypto_aead aead{};
    ngtcp2_crypto_aead_ctx ctx{};
  };

  int acceptInitial(const unsigned char* data, size_t len, const sockaddr* local, const sockaddr* peer,
                    void* peerCtx);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr* local, const sockaddr* peer,
                              void* peerCtx);
  // Stateless answers to an Initial: a Retry with a new token, or the
  // close with INVALID_TOKEN that a token which cannot be accepted gets
  // (its client takes no second Retry).
  void sendRetry(const ngtcp2_pkt_hd& hd, const sockaddr* local, const sockaddr* peer, void* peerCtx,
                 ngtcp2_tstamp now);
  void refuseToken(const ngtcp2_pkt_hd& hd, const sockaddr* local, const sockaddr* peer, void* peerCtx);
  // Sends the packet of `len` bytes just written into packetBuffer().
  void sendNow(size_t len, const sockaddr* local, const sockaddr* peer, void* peerCtx);
  // Counts an Initial without a token that asks for a new connection.
  void countNewHandshake(ngtcp2_tstamp now);
  size_t recentNewHandshakes(ngtcp2_tstamp now) const;
  // When answering with Retry starts, and when it ends.
  bool underPressure(ngtcp2_tstamp now) const;
  bool pressureOver(ngtcp2_tstamp now) const;
  // Starts or stops answering with Retry, with a line each time.
  void updateRetrying(ngtcp2_tstamp now);
  // A line for the user whatever the log level (QuicCallbacks::onWarning).
  void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void reap();
  // The half-open handshake that gives way to a newcomer whose address is
  // validated when the slots are full: one whose address is not, or else
  // another validated one; conns_.end() when every connection is past its
  // handshake.
  std::list<std::unique_ptr<ConnectionImpl>>::iterator halfOpenToEvict();

  std::list<std::unique_ptr<ConnectionImpl>> conns_;
  std::unordered_map<std::string, ConnectionImpl*> routes_;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t queued_ = 0;    // slots holding packets not yet sent
  bool blocked_ = false;  // packetsOut took fewer than offered
  bool coolingDown_ = false;

  RetryTokens tokens_;
  RetryAead retryAead_;
  std::function<ngtcp2_tstamp()> clock_ = nowNs;
  bool retrying_ = false;
  ngtcp2_tstamp retryingSince_ = 0;
  uint64_t retriesSent_ = 0;
  // New handshakes asked for without a token, per window of
  // kPressureWindowNs: the current one and the one before.
  ngtcp2_tstamp windowStart_ = 0;
  size_t windowCount_ = 0;
  size_t previousWindowCount_ = 0;
};

// Key of a connection ID in the routing table.
inline std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace velto::remote::quic
