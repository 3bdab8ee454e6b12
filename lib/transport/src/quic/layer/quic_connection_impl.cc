#include <errno.h>
#include <openssl/rand.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>

#include "quic/layer/quic_crypto.h"
#include "quic/layer/quic_endpoint_impl.h"
#include "quic/layer/quic_log_internal.h"
#include "quic/layer/quic_loss_events.h"

namespace velto::remote::quic {

namespace {

constexpr size_t kCidLen = 8;
constexpr size_t kMaxReasonLen = 255;
constexpr uint64_t kNsPerSec = 1000000000;
// Unsent bytes a stream buffers at least, whatever the congestion window.
constexpr uint64_t kMinSendBuffer = 256 * 1024;

ConnectionImpl* self(void* userData) { return static_cast<ConnectionImpl*>(userData); }
StreamImpl* streamOf(void* streamUserData) { return static_cast<StreamImpl*>(streamUserData); }


void randomCid(ngtcp2_cid* cid) {
  uint8_t bytes[kCidLen];
  RAND_bytes(bytes, sizeof(bytes));
  ngtcp2_cid_init(cid, bytes, sizeof(bytes));
}

// ngtcp2's own trace, forwarded at debug level.
void forwardTrace(void* /*userData*/, const char* format, ...) {
  va_list args;
  va_start(args, format);
  quicLogv(QuicLogLevel::kDebug, format, args);
  va_end(args);
}

// Every packet that loss detection declares lost is one qlog event of its
// own, written in one call.
void countLostPackets(void* userData, uint32_t /*flags*/, const void* data, size_t len) {
  self(userData)->onLostPacketLog(data, len);
}

int onClientInitial(ngtcp2_conn* /*conn*/, void* userData) { return self(userData)->tls_.clientInitial(); }

int onRecvClientInitial(ngtcp2_conn* /*conn*/, const ngtcp2_cid* dcid, void* userData) {
  return self(userData)->tls_.recvClientInitial(*dcid);
}

int onRecvCryptoData(ngtcp2_conn* /*conn*/, ngtcp2_crypto_level level, uint64_t /*offset*/, const uint8_t* data,
                     size_t len, void* userData) {
  return self(userData)->tls_.recvCryptoData(level, data, len);
}

int onHandshakeCompleted(ngtcp2_conn* /*conn*/, void* userData) {
  self(userData)->handshakeCompleted_ = true;
  return 0;
}

int onRecvRetry(ngtcp2_conn* /*conn*/, const ngtcp2_pkt_hd* /*hd*/, void* userData) {
  return self(userData)->tls_.recvRetry();
}

int onVersionNegotiation(ngtcp2_conn* /*conn*/, uint32_t version, const ngtcp2_cid* clientDcid, void* userData) {
  return self(userData)->tls_.versionNegotiation(version, *clientDcid);
}

int onRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t /*offset*/, const uint8_t* data,
                     size_t len, void* /*userData*/, void* streamUserData) {
  StreamImpl* stream = streamOf(streamUserData);
  if (stream == nullptr) {
    // A unidirectional stream, or one whose end was already reported:
    // discard, and give the credit back.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (stream->readShut_) {
    // Nobody will read these: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(stream->conn_->conn_, stream->id_, len);
    ngtcp2_conn_extend_max_offset(stream->conn_->conn_, len);
  } else {
    stream->recv_.append(data, len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->finReceived_ = true;
  return 0;
}

int onAckedStreamData(ngtcp2_conn* /*conn*/, int64_t /*id*/, uint64_t offset, uint64_t len, void* /*userData*/,
                      void* streamUserData) {
  if (StreamImpl* stream = streamOf(streamUserData)) stream->send_.acked(offset, len);
  return 0;
}

int onStreamOpen(ngtcp2_conn* conn, int64_t id, void* userData) {
  ConnectionImpl* c = self(userData);
  if (!ngtcp2_is_bidi_stream(id)) return 0;  // discarded, see onRecvStreamData
  auto stream = std::make_unique<StreamImpl>(c, id);
  ngtcp2_conn_set_stream_user_data(conn, id, stream.get());
  c->streams_.emplace(id, std::move(stream));
  c->newPeerStreams_.push_back(id);
  return 0;
}

int onStreamClose(ngtcp2_conn* conn, uint32_t /*flags*/, int64_t id, uint64_t /*code*/, void* /*userData*/,
                  void* streamUserData) {
  if (StreamImpl* stream = streamOf(streamUserData)) {
    // Its user may still hold it: the peer gets one more stream once the
    // stream is reaped.
    stream->transportClosed_ = true;
    return 0;
  }
  // A stream without user (unidirectional, discarded): the peer may open
  // one more in its place at once.
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
  }
  return 0;
}

int onStreamReset(ngtcp2_conn* /*conn*/, int64_t /*id*/, uint64_t /*finalSize*/, uint64_t /*code*/,
                  void* /*userData*/, void* streamUserData) {
  if (StreamImpl* stream = streamOf(streamUserData)) stream->resetReceived_ = true;
  return 0;
}

int onExtendMaxStreamData(ngtcp2_conn* /*conn*/, int64_t /*id*/, uint64_t /*maxData*/, void* /*userData*/,
                          void* streamUserData) {
  if (StreamImpl* stream = streamOf(streamUserData)) stream->blocked_ = false;
  return 0;
}

int onGetNewConnectionId(ngtcp2_conn* /*conn*/, ngtcp2_cid* cid, uint8_t* token, size_t cidLen, void* userData) {
  uint8_t bytes[NGTCP2_MAX_CIDLEN];
  if (cidLen > sizeof(bytes)) return NGTCP2_ERR_CALLBACK_FAILURE;
  RAND_bytes(bytes, cidLen);
  ngtcp2_cid_init(cid, bytes, cidLen);
  RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  ConnectionImpl* c = self(userData);
  c->cids_.push_back(cidKey(bytes, cidLen));
  c->endpoint_->route(c->cids_.back(), c);
  return 0;
}

int onRemoveConnectionId(ngtcp2_conn* /*conn*/, const ngtcp2_cid* cid, void* userData) {
  ConnectionImpl* c = self(userData);
  std::string key = cidKey(cid->data, cid->datalen);
  auto it = std::find(c->cids_.begin(), c->cids_.end(), key);
  if (it == c->cids_.end()) return 0;
  c->endpoint_->unroute(key, c);
  c->cids_.erase(it);
  return 0;
}

int onRecvDatagram(ngtcp2_conn* /*conn*/, uint32_t /*flags*/, const uint8_t* data, size_t len, void* userData) {
  ConnectionImpl* c = self(userData);
  if (len == 0 || c->endpoint_->callbacks_.onDatagram == nullptr) return 0;
  if (!c->announced_) {
    // The client's first datagrams can come in the same flight as its
    // Finished, before processing announces the connection: hold a few.
    if (c->earlyDatagrams_.size() < ConnectionImpl::kMaxEarlyDatagrams) c->earlyDatagrams_.emplace_back(data, data + len);
    return 0;
  }
  c->endpoint_->callbacks_.onDatagram(c, data, len);
  return 0;
}

int onGetPathChallengeData(ngtcp2_conn* /*conn*/, uint8_t* data, void* /*userData*/) {
  RAND_bytes(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

ngtcp2_callbacks makeCallbacks() {
  ngtcp2_callbacks cb{};
  cb.client_initial = onClientInitial;
  cb.recv_client_initial = onRecvClientInitial;
  cb.recv_crypto_data = onRecvCryptoData;
  cb.handshake_completed = onHandshakeCompleted;
  cb.encrypt = cryptoEncrypt;
  cb.decrypt = cryptoDecrypt;
  cb.hp_mask = cryptoHpMask;
  cb.recv_stream_data = onRecvStreamData;
  cb.acked_stream_data_offset = onAckedStreamData;
  cb.stream_open = onStreamOpen;
  cb.stream_close = onStreamClose;
  cb.recv_retry = onRecvRetry;
  cb.rand = cryptoRand;
  cb.get_new_connection_id = onGetNewConnectionId;
  cb.remove_connection_id = onRemoveConnectionId;
  cb.update_key = cryptoUpdateKey;
  cb.stream_reset = onStreamReset;
  cb.extend_max_stream_data = onExtendMaxStreamData;
  cb.delete_crypto_aead_ctx = cryptoDeleteAeadCtx;
  cb.delete_crypto_cipher_ctx = cryptoDeleteCipherCtx;
  cb.recv_datagram = onRecvDatagram;
  cb.get_path_challenge_data = onGetPathChallengeData;
  // No stream_stop_sending: ngtcp2 calls it when this side stops reading,
  // which leaves the write side as it is. A peer's STOP_SENDING shows up
  // as NGTCP2_ERR_STREAM_SHUT_WR when the stream is written.
  cb.version_negotiation = onVersionNegotiation;
  return cb;
}

}  // namespace

const ngtcp2_callbacks ConnectionImpl::kCallbacks = makeCallbacks();

ngtcp2_tstamp nowNs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

uint64_t StreamImpl::writeCredit() const {
  ngtcp2_conn* conn = conn_->conn_;
  uint64_t streamLeft = ngtcp2_conn_get_max_stream_data_left(conn, id_);
  uint64_t connLeft = ngtcp2_conn_get_max_data_left(conn);
  uint64_t unsent = send_.unsent();
  if (streamLeft <= unsent || connLeft <= conn_->unsentTotal_) return 0;
  uint64_t credit = std::min(streamLeft - unsent, connLeft - conn_->unsentTotal_);
  // Keep about two congestion windows queued, so a large write waits in
  // the caller's hands rather than behind the network.
  uint64_t cap = std::max(kMinSendBuffer, 2 * conn_->cwnd_.load(std::memory_order_relaxed));
  return unsent >= cap ? 0 : std::min(credit, cap - unsent);
}

ConnectionImpl::ConnectionImpl(EndpointImpl* endpoint, bool server, void* peerCtx)
    : endpoint_(endpoint), server_(server), peerCtx_(peerCtx) {}

ConnectionImpl::~ConnectionImpl() {
  for (const std::string& key : cids_) endpoint_->unroute(key, this);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

void ConnectionImpl::fillSettings(ngtcp2_settings* settings, const ngtcp2_cid& odcid) const {
  const QuicSettings& s = endpoint_->config_.settings;
  ngtcp2_settings_default(settings);
  settings->initial_ts = nowNs();
  switch (s.ccAlgo) {
    case QuicCcAlgo::kReno:
      settings->cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case QuicCcAlgo::kCubic:
      settings->cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case QuicCcAlgo::kBbr:
      settings->cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
  }
  settings->handshake_timeout = uint64_t{s.handshakeTimeoutSec} * kNsPerSec;
  if (s.initialRttMs > 0) settings->initial_rtt = uint64_t{s.initialRttMs} * kNsPerSec / 1000;
  if (!s.delayedAcks) settings->ack_thresh = 1;  // every ack-eliciting packet at once
  if (quicLogEnabled(QuicLogLevel::kDebug)) settings->log_printf = forwardTrace;
  settings->qlog.odcid = odcid;
  settings->qlog.write = countLostPackets;
}

void ConnectionImpl::fillParams(ngtcp2_transport_params* params) const {
  const QuicSettings& s = endpoint_->config_.settings;
  ngtcp2_transport_params_default(params);
  params->initial_max_stream_data_bidi_local = s.initMaxStreamDataBidiLocal;
  params->initial_max_stream_data_bidi_remote = s.initMaxStreamDataBidiRemote;
  params->initial_max_data = s.initMaxData;
  params->initial_max_streams_bidi = s.initMaxStreamsBidi;
  params->initial_max_streams_uni = s.initMaxStreamsUni;
  params->max_idle_timeout = uint64_t{s.idleTimeoutSec} * kNsPerSec;
  params->max_datagram_frame_size = s.datagrams ? kMaxDatagramFrameSize : 0;
}

SSL_CTX* ConnectionImpl::setPath(const sockaddr* local, const sockaddr* peer) {
  localLen_ = lengthOf(local);
  remoteLen_ = lengthOf(peer);
  memcpy(&local_, local, localLen_);
  memcpy(&remote_, peer, remoteLen_);
  SSL_CTX* sslCtx = endpoint_->callbacks_.getSslCtx(peerCtx_, local);
  if (sslCtx == nullptr) quicLog(QuicLogLevel::kError, "no TLS context for the connection");
  return sslCtx;
}

ngtcp2_path ConnectionImpl::ownPath() {
  return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                     {reinterpret_cast<sockaddr*>(&remote_), remoteLen_},
                     nullptr};
}

bool ConnectionImpl::initClient(const sockaddr* local, const sockaddr* peer, const char* hostname) {
  SSL_CTX* sslCtx = setPath(local, peer);
  if (sslCtx == nullptr) return false;
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  randomCid(&dcid);
  randomCid(&scid);
  ngtcp2_path path = ownPath();
  ngtcp2_settings settings;
  fillSettings(&settings, dcid);
  ngtcp2_transport_params params;
  fillParams(&params);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &kCallbacks, &settings, &params,
                                  nullptr, this);
  if (rv != 0) {
    quicLog(QuicLogLevel::kError, "connection not created: %s", ngtcp2_strerror(rv));
    conn_ = nullptr;
    return false;
  }
  // A server may answer with Retry; ngtcp2 checks its tag with this.
  ngtcp2_crypto_aead retry;
  retryAead(&retry);
  ngtcp2_crypto_aead_ctx retryCtx;
  if (!makeRetryAeadCtx(&retryCtx)) return false;
  ngtcp2_conn_set_retry_aead(conn_, &retry, &retryCtx);
  return finishInit(scid, sslCtx, hostname);
}

bool ConnectionImpl::initServer(const sockaddr* local, const sockaddr* peer, const ngtcp2_pkt_hd& hd,
                                const ngtcp2_cid* odcid) {
  SSL_CTX* sslCtx = setPath(local, peer);
  if (sslCtx == nullptr) return false;
  ngtcp2_cid scid;
  randomCid(&scid);
  ngtcp2_path path = ownPath();
  ngtcp2_settings settings;
  fillSettings(&settings, odcid != nullptr ? *odcid : hd.dcid);
  ngtcp2_transport_params params;
  fillParams(&params);
  params.original_dcid = odcid != nullptr ? *odcid : hd.dcid;
  if (odcid != nullptr) {
    // After a Retry the client checks both IDs; the token proved its
    // address, which lifts the limit on what may be sent to it.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    validated_ = true;
  }
  params.stateless_reset_token_present = 1;
  RAND_bytes(params.stateless_reset_token, sizeof(params.stateless_reset_token));
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &kCallbacks, &settings, &params,
                                  nullptr, this);
  if (rv != 0) {
    quicLog(QuicLogLevel::kError, "connection not created: %s", ngtcp2_strerror(rv));
    conn_ = nullptr;
    return false;
  }
  // Initial packets keep the client's chosen destination ID.
  cids_.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
  endpoint_->route(cids_.back(), this);
  return finishInit(scid, sslCtx, nullptr);
}

bool ConnectionImpl::finishInit(const ngtcp2_cid& scid, SSL_CTX* sslCtx, const char* hostname) {
  id_.len = static_cast<uint8_t>(scid.datalen);
  memcpy(id_.data, scid.data, scid.datalen);
  cids_.push_back(cidKey(scid.data, scid.datalen));
  endpoint_->route(cids_.back(), this);
  if (!tls_.init(sslCtx, conn_, !server_, endpoint_->config_.settings.alpn, hostname)) {
    quicLog(QuicLogLevel::kError, "TLS session not created");
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, tls_.ssl());
  publishStats();
  return true;
}

void ConnectionImpl::onLostPacketLog(const void* data, size_t len) {
  if (isPacketLostEvent(data, len)) lost_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionImpl::publishStats() {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  cwnd_.store(stat.cwnd, std::memory_order_relaxed);
  maxDatagram_.store(handshakeCompleted_ && live() ? datagramRoom() : 0, std::memory_order_relaxed);
}

ngtcp2_tstamp ConnectionImpl::closingPeriod() const { return 3 * ngtcp2_conn_get_pto(conn_); }

void ConnectionImpl::read(const uint8_t* data, size_t len, const sockaddr* peer, int ecn) {
  if (state_ == State::kClosing) {
    // Answer late packets with our close again, after the 1st, 2nd, 4th,
    // 8th... of them: enough for a peer that missed the close, and
    // nothing to amplify for anyone who sends packets to this ID.
    ++latePackets_;
    if ((latePackets_ & (latePackets_ - 1)) != 0) return;
    if (!closePacket_.empty() && endpoint_->packetBuffer() != nullptr) {
      memcpy(endpoint_->packetBuffer(), closePacket_.data(), closePacket_.size());
      endpoint_->commitPacket(closePacket_.size(), ownPath(), 0, peerCtx_);
    }
    return;
  }
  if (!live()) return;
  // The local side of the path is always ours: a socket bound to a
  // wildcard address must not look like a migration.
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&local_), localLen_},
                   {const_cast<sockaddr*>(peer), lengthOf(peer)},
                   nullptr};
  ngtcp2_pkt_info pi{};
  pi.ecn = static_cast<uint32_t>(ecn);
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, nowNs());
  needsWrite_ = true;
  if (rv != 0) handleReadError(rv);
}

void ConnectionImpl::handleReadError(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error error;
      ngtcp2_conn_get_connection_close_error(conn_, &error);
      // A connection its user was never told of (a server's, during its
      // handshake) reports nothing.
      if (announced_ && (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT ||
                         error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)) {
        int app = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? 1 : 0;
        if (endpoint_->callbacks_.onCloseFrameReceived != nullptr) {
          endpoint_->callbacks_.onCloseFrameReceived(this, app, error.error_code,
                                                     reinterpret_cast<const char*>(error.reason),
                                                     static_cast<int>(error.reasonlen));
        }
      }
      enterClosed(State::kDraining);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      enterClosed(State::kDead);
      return;
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error error;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                  0);
      requestClose(CloseRequest::kAbort, error, nullptr);
      return;
    }
    default:
      handleFatal(rv);
  }
}

void ConnectionImpl::handleFatal(int liberr) {
  quicLog(QuicLogLevel::kInfo, "connection failed: %s", ngtcp2_strerror(liberr));
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
  requestClose(CloseRequest::kAbort, error, nullptr);
}

void ConnectionImpl::requestClose(CloseRequest kind, const ngtcp2_connection_close_error& error,
                                  const char* reason) {
  if (closeRequest_ == CloseRequest::kAbort || !live()) return;  // the first error stands
  closeRequest_ = kind;
  closeError_ = error;
  closeReason_.assign(reason != nullptr ? reason : "", reason != nullptr ? strnlen(reason, kMaxReasonLen) : 0);
  closeError_.reason = closeReason_.empty() ? nullptr : reinterpret_cast<uint8_t*>(closeReason_.data());
  closeError_.reasonlen = closeReason_.size();
}

void ConnectionImpl::enterClosed(State state) {
  state_ = state;
  closeDeadline_ = state == State::kDead ? 0 : nowNs() + closingPeriod();
  // Nothing queued will go out any more.
  for (auto& entry : streams_) {
    entry.second->wantRead_ = entry.second->wantWrite_ = false;
  }
  wantDatagram_ = false;
  maxDatagram_.store(0, std::memory_order_relaxed);
}

void ConnectionImpl::reportClosed() {
  if (closedReported_) return;
  closedReported_ = true;
  for (auto it = streams_.begin(); it != streams_.end();) {
    StreamImpl* stream = it->second.get();
    if (stream->announced_ && endpoint_->callbacks_.onClose != nullptr) {
      endpoint_->callbacks_.onClose(stream, stream->ctx_);
    }
    if (conn_ != nullptr) ngtcp2_conn_set_stream_user_data(conn_, stream->id_, nullptr);
    it = streams_.erase(it);
  }
  newPeerStreams_.clear();
  if (announced_ && endpoint_->callbacks_.onConnClosed != nullptr) endpoint_->callbacks_.onConnClosed(this);
}

size_t ConnectionImpl::datagramRoom() const {
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
  if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
  // A short-header packet: first byte, destination ID, the longest packet
  // number and the AEAD tag; then the DATAGRAM frame's type and length.
  size_t packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + ngtcp2_conn_get_crypto_ctx(conn_)->aead.max_overhead;
  size_t frameOverhead = 1 + 2;
  if (packet <= overhead + frameOverhead) return 0;
  size_t room = packet - overhead - frameOverhead;
  if (remote->max_datagram_frame_size <= frameOverhead) return 0;
  return std::min<uint64_t>(room, remote->max_datagram_frame_size - frameOverhead);
}

bool ConnectionImpl::datagramFitsWindow() const {
  // Stream data in flight keeps the probe timeout armed: it recovers the
  // window without help.
  for (const auto& entry : streams_) {
    if (entry.second->send_.held() > entry.second->send_.unsent()) return true;
  }
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  if (stat.bytes_in_flight == 0) return true;
  // A congestion event may cut the window after these packets went out, by
  // the controller's factor (Cubic 0.7, Reno 0.5). Below the cut window,
  // room for the keep-alive PING is left even then.
  const uint64_t cut = endpoint_->config_.settings.ccAlgo == QuicCcAlgo::kReno ? stat.cwnd / 2 : stat.cwnd * 7 / 10;
  return stat.bytes_in_flight + ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) < cut;
}

void ConnectionImpl::process(ngtcp2_tstamp now) {
  if (!live()) {
    if (state_ != State::kDead && now >= closeDeadline_) state_ = State::kDead;
    reportClosed();
    return;
  }
  if (now >= ngtcp2_conn_get_expiry(conn_)) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    needsWrite_ = true;
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      quicLog(QuicLogLevel::kInfo, "connection %s", rv == NGTCP2_ERR_IDLE_CLOSE ? "idle" : "handshake timed out");
      enterClosed(State::kDead);
      reportClosed();
      return;
    }
    if (rv != 0) handleFatal(rv);
  }
  if (handshakeCompleted_ && state_ == State::kHandshake) {
    state_ = State::kOpen;
    // The datagram room is known before any callback of the open connection.
    publishStats();
  }
  // ngtcp2 0.12 arms no probe timeout for packets that carry only DATAGRAM
  // frames. When the last packets of a datagram burst, or the peer's
  // acknowledgements of them, are lost, nothing declares them lost, and
  // the connection falls silent until its idle time-out closes it. While
  // packets are in flight, a few probe timeouts of silence therefore send
  // a PING, whose acknowledgement lets loss detection run again; datagrams
  // leave room in the congestion window for it (datagramFitsWindow). With
  // nothing in flight no PING goes, so a quiet connection still times out.
  if (state_ == State::kOpen) {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    ngtcp2_conn_set_keep_alive_timeout(conn_, stat.bytes_in_flight > 0 ? 3 * ngtcp2_conn_get_pto(conn_) : 0);
  }
  if (server_ && state_ == State::kOpen && !announced_ && closeRequest_ == CloseRequest::kNone) announce();
  if (closeRequest_ == CloseRequest::kNone && state_ == State::kOpen) {
    openRequestedStreams();
    runStreamCallbacks();
  }
  writePackets(now);
  reapStreams();
  publishStats();
  if (!live()) reportClosed();
}

void ConnectionImpl::announce() {
  announced_ = true;
  if (endpoint_->callbacks_.onNewConn != nullptr) {
    ctx_ = endpoint_->callbacks_.onNewConn(endpoint_->config_.streamIfCtx, this);
  }
  std::vector<std::vector<uint8_t>> early;
  early.swap(earlyDatagrams_);
  for (const auto& datagram : early) {
    if (closeRequest_ != CloseRequest::kNone) break;
    endpoint_->callbacks_.onDatagram(this, datagram.data(), datagram.size());
  }
}

void ConnectionImpl::openRequestedStreams() {
  while (pendingStreamRequests_ > 0 && !goingAway_ && ngtcp2_conn_get_streams_bidi_left(conn_) > 0) {
    int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) break;
    --pendingStreamRequests_;
    auto stream = std::make_unique<StreamImpl>(this, id);
    ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
    StreamImpl* raw = stream.get();
    streams_.emplace(id, std::move(stream));
    raw->announced_ = true;
    if (endpoint_->callbacks_.onNewStream != nullptr) {
      raw->ctx_ = endpoint_->callbacks_.onNewStream(endpoint_->config_.streamIfCtx, raw);
    }
    if (closeRequest_ != CloseRequest::kNone) return;
  }
}

void ConnectionImpl::runStreamCallbacks() {
  const QuicCallbacks& cb = endpoint_->callbacks_;
  std::vector<int64_t> fresh;
  fresh.swap(newPeerStreams_);
  for (int64_t id : fresh) {
    auto it = streams_.find(id);
    if (it == streams_.end()) continue;
    it->second->announced_ = true;
    if (cb.onNewStream != nullptr) it->second->ctx_ = cb.onNewStream(endpoint_->config_.streamIfCtx, it->second.get());
  }
  // One read and one write opportunity per stream and pass; the caller
  // comes back at once while more is readable or writable. Callbacks may
  // close streams but never erase them, so the iteration stays valid.
  for (auto& entry : streams_) {
    StreamImpl* stream = entry.second.get();
    if (!stream->announced_) continue;
    if (stream->readable() && cb.onRead != nullptr) cb.onRead(stream, stream->ctx_);
    if (closeRequest_ != CloseRequest::kNone) return;
    if (stream->writable() && cb.onWrite != nullptr) cb.onWrite(stream, stream->ctx_);
    if (closeRequest_ != CloseRequest::kNone) return;
  }
}

StreamImpl* ConnectionImpl::nextStreamToSend(size_t* cursor) {
  // Round robin from where the last packet left off.
  if (streams_.empty()) return nullptr;
  auto start = streams_.lower_bound(static_cast<int64_t>(*cursor));
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = pass == 0 ? start : streams_.begin(); it != (pass == 0 ? streams_.end() : start); ++it) {
      if (it->second->hasDataToSend()) {
        *cursor = static_cast<size_t>(it->first);
        return it->second.get();
      }
    }
  }
  return nullptr;
}

bool ConnectionImpl::writeClose(ngtcp2_tstamp now) {
  uint8_t* buf = endpoint_->packetBuffer();
  if (buf == nullptr) return false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  size_t bufLen = std::min(EndpointImpl::kMaxPacketSize, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, bufLen, &closeError_, now);
  if (n <= 0) {
    // Nothing was ever sent (or nothing can be): end silently.
    enterClosed(State::kDead);
    return true;
  }
  closePacket_.assign(buf, buf + n);
  endpoint_->commitPacket(static_cast<size_t>(n), ps.path, static_cast<int>(pi.ecn), peerCtx_);
  enterClosed(State::kClosing);
  return true;
}

bool ConnectionImpl::offerDatagram() {
  if (!hasPendingDatagram_) {
    size_t room = datagramRoom();
    if (room == 0 || room <= declinedDatagramRoom_ || endpoint_->callbacks_.onDatagramWrite == nullptr) return false;
    pendingDatagram_.resize(room);
    ssize_t n = endpoint_->callbacks_.onDatagramWrite(this, pendingDatagram_.data(), room);
    if (n < 0 || static_cast<size_t>(n) > room) {
      declinedDatagramRoom_ = room;
      return false;
    }
    declinedDatagramRoom_ = 0;
    pendingDatagram_.resize(static_cast<size_t>(n));
    hasPendingDatagram_ = true;
  }
  return true;
}

void ConnectionImpl::writePackets(ngtcp2_tstamp now) {
  if (closeRequest_ != CloseRequest::kNone) {
    writeClose(now);
    return;
  }
  // Writing stops when ngtcp2 has nothing more (or the congestion window
  // is full), or after this many packets so other connections get a turn.
  static constexpr int kPacketBudget = 256;
  size_t bufLen = std::min(EndpointImpl::kMaxPacketSize, ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
  size_t cursor = 0;
  bool inPacket = false;  // a packet is being built across calls
  needsWrite_ = false;
  for (int packets = 0; packets < kPacketBudget;) {
    uint8_t* buf = endpoint_->packetBuffer();
    if (buf == nullptr) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n;
    if (!inPacket && wantDatagram_ && state_ == State::kOpen && datagramFitsWindow() && offerDatagram()) {
      int accepted = 0;
      ngtcp2_vec vec{pendingDatagram_.data(), pendingDatagram_.size()};
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, bufLen, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                      nextDatagramId_, &vec, 1, now);
      if (accepted) {
        ++nextDatagramId_;
        hasPendingDatagram_ = false;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        inPacket = true;
        continue;
      }
    } else {
      StreamImpl* stream = state_ == State::kOpen ? nextStreamToSend(&cursor) : nullptr;
      ngtcp2_vec iov[4];
      size_t iovCount = stream != nullptr ? stream->send_.unsentIov(iov, 4) : 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream != nullptr && stream->finRequested_) {
        uint64_t covered = 0;
        for (size_t i = 0; i < iovCount; ++i) covered += iov[i].len;
        if (covered == stream->send_.unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize written = -1;
      n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, bufLen, &written, flags,
                                    stream != nullptr ? stream->id_ : -1, iov, iovCount, now);
      if (stream != nullptr && written >= 0) {
        consumeUnsent(stream, static_cast<uint64_t>(written));
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->send_.unsent() == 0) stream->finSent_ = true;
      }
      if (n < 0 && stream != nullptr) {
        switch (n) {
          case NGTCP2_ERR_WRITE_MORE:
            inPacket = true;
            continue;
          case NGTCP2_ERR_STREAM_DATA_BLOCKED:
            stream->blocked_ = true;
            continue;
          case NGTCP2_ERR_STREAM_SHUT_WR:
          case NGTCP2_ERR_STREAM_NOT_FOUND:
            drop(stream);
            stream->writeDead_ = true;
            continue;
          default:
            break;
        }
      }
    }
    inPacket = false;
    if (n < 0) {
      handleFatal(static_cast<int>(n));
      writeClose(now);
      return;
    }
    if (n == 0) break;  // nothing more, or the congestion window is full
    endpoint_->commitPacket(static_cast<size_t>(n), ps.path, static_cast<int>(pi.ecn), peerCtx_);
    ++packets;
    if (packets == kPacketBudget) needsWrite_ = true;  // more at the next pass
  }
  // Pacing spreads what follows over time; the handshake is never paced
  // (before the first RTT sample the rate would follow a guessed 333 ms).
  if (endpoint_->config_.settings.pacePackets && handshakeCompleted_) ngtcp2_conn_update_pkt_tx_time(conn_, now);
}

void ConnectionImpl::reapStreams() {
  for (auto it = streams_.begin(); it != streams_.end();) {
    StreamImpl* stream = it->second.get();
    if (!stream->finished()) {
      ++it;
      continue;
    }
    if (stream->announced_ && endpoint_->callbacks_.onClose != nullptr) {
      endpoint_->callbacks_.onClose(stream, stream->ctx_);
    }
    drop(stream);
    // Bytes of a reset stream that nobody read still hold connection
    // credit: give it back, or the peer's window shrinks for good.
    size_t unread = stream->recv_.clear();
    if (unread > 0 && live()) {
      ngtcp2_conn_extend_max_offset(conn_, unread);
      needsWrite_ = true;
    }
    // The peer may open one more in place of each of its streams that ends.
    if (!ngtcp2_conn_is_local_stream(conn_, stream->id_) && live()) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
      needsWrite_ = true;
    }
    it = streams_.erase(it);
  }
}

bool ConnectionImpl::hasImmediateWork() const {
  if (needsWrite_ || closeRequest_ != CloseRequest::kNone) return true;
  if (state_ != State::kOpen) return false;
  if (server_ && !announced_) return true;
  if (pendingStreamRequests_ > 0 && !goingAway_ && ngtcp2_conn_get_streams_bidi_left(conn_) > 0) return true;
  if (!newPeerStreams_.empty()) return true;
  // Packets go out when something changed (needsWrite_): a packet came in,
  // the user wrote, a timer fired. A pass that stopped at a full congestion
  // window or at flow control therefore waits for the peer, not in a loop.
  if (wantDatagram_ && !hasPendingDatagram_ && datagramRoom() > declinedDatagramRoom_ && datagramFitsWindow()) {
    return true;
  }
  for (const auto& entry : streams_) {
    const StreamImpl& stream = *entry.second;
    if (stream.announced_ && (stream.readable() || stream.writable())) return true;
    if (stream.finished()) return true;
  }
  return false;
}

ngtcp2_tstamp ConnectionImpl::nextTick() const {
  if (state_ == State::kDead) return 0;
  if (!live()) return closedReported_ ? closeDeadline_ : 0;
  if (hasImmediateWork()) return 0;
  return ngtcp2_conn_get_expiry(conn_);
}

void ConnectionImpl::consumeUnsent(StreamImpl* stream, uint64_t len) {
  uint64_t taken = stream->send_.markSent(len);
  unsentTotal_ -= std::min(unsentTotal_, taken);
}

void ConnectionImpl::drop(StreamImpl* stream) { consumeUnsent(stream, stream->send_.unsent()); }

// The public handle.

QuicConnCtx* QuicConnection::ctx() const { return ConnectionImpl::of(this)->ctx_; }
void QuicConnection::setCtx(QuicConnCtx* ctx) { ConnectionImpl::of(this)->ctx_ = ctx; }
QuicEndpoint* QuicConnection::endpoint() const { return ConnectionImpl::of(this)->endpoint_; }

void QuicConnection::makeStream() {
  ConnectionImpl* c = ConnectionImpl::of(this);
  if (!c->goingAway_ && c->live()) ++c->pendingStreamRequests_;
}

bool QuicConnection::wantDatagramWrite(bool on) {
  ConnectionImpl* c = ConnectionImpl::of(this);
  bool previous = c->wantDatagram_;
  if (on && !previous) {
    c->declinedDatagramRoom_ = 0;
    c->needsWrite_ = true;
  }
  c->wantDatagram_ = on && c->live();
  return previous;
}

void QuicConnection::goingAway() {
  ConnectionImpl* c = ConnectionImpl::of(this);
  c->goingAway_ = true;
  c->pendingStreamRequests_ = 0;
}

void QuicConnection::close() {
  ConnectionImpl* c = ConnectionImpl::of(this);
  ngtcp2_connection_close_error error;
  ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
  c->requestClose(ConnectionImpl::CloseRequest::kGraceful, error, nullptr);
}

void QuicConnection::abort(int appError, uint64_t code, const char* reason) {
  ConnectionImpl* c = ConnectionImpl::of(this);
  ngtcp2_connection_close_error error;
  if (appError != 0) {
    ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error(&error, code, nullptr, 0);
  }
  c->requestClose(ConnectionImpl::CloseRequest::kAbort, error, reason);
}

const sockaddr* QuicConnection::localAddress() const {
  return reinterpret_cast<const sockaddr*>(&ConnectionImpl::of(this)->local_);
}

const sockaddr* QuicConnection::peerAddress() const {
  return reinterpret_cast<const sockaddr*>(&ConnectionImpl::of(this)->remote_);
}

const QuicCid& QuicConnection::id() const { return ConnectionImpl::of(this)->id_; }
size_t QuicConnection::minDatagramSize() const { return 0; }

uint64_t QuicConnection::congestionWindow() const {
  return ConnectionImpl::of(this)->cwnd_.load(std::memory_order_relaxed);
}

uint64_t QuicConnection::lostPackets() const { return ConnectionImpl::of(this)->lost_.load(std::memory_order_relaxed); }

size_t QuicConnection::maxDatagramSize() const {
  return ConnectionImpl::of(this)->maxDatagram_.load(std::memory_order_relaxed);
}

bool QuicConnection::handshakeCompleted() const { return ConnectionImpl::of(this)->handshakeCompleted_; }

// Stream handle.

QuicStreamCtx* QuicStream::ctx() const { return StreamImpl::of(this)->ctx_; }
void QuicStream::setCtx(QuicStreamCtx* ctx) { StreamImpl::of(this)->ctx_ = ctx; }
uint64_t QuicStream::id() const { return static_cast<uint64_t>(StreamImpl::of(this)->id_); }
QuicConnection* QuicStream::connection() const { return StreamImpl::of(this)->conn_; }

ssize_t QuicStream::read(void* buf, size_t len) {
  StreamImpl* s = StreamImpl::of(this);
  if (s->readShut_) {
    errno = EBADF;
    return -1;
  }
  if (s->recv_.size() > 0) {
    size_t n = s->recv_.read(static_cast<uint8_t*>(buf), len);
    ConnectionImpl* c = s->conn_;
    if (c->live() && n > 0) {
      ngtcp2_conn_extend_max_stream_offset(c->conn_, s->id_, n);
      ngtcp2_conn_extend_max_offset(c->conn_, n);
      c->needsWrite_ = true;
    }
    return static_cast<ssize_t>(n);
  }
  if (s->finReceived_) {
    s->eofRead_ = true;
    return 0;
  }
  errno = s->resetReceived_ ? ECONNRESET : EAGAIN;
  return -1;
}

ssize_t QuicStream::write(const void* buf, size_t len) {
  StreamImpl* s = StreamImpl::of(this);
  ConnectionImpl* c = s->conn_;
  if (!c->live() || c->closeRequest_ != ConnectionImpl::CloseRequest::kNone) {
    errno = ECONNRESET;
    return -1;
  }
  if (s->writeDead_ || s->finRequested_) {
    errno = EPIPE;
    return -1;
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(len, s->writeCredit()));
  if (n == 0) return 0;
  s->send_.append(static_cast<const uint8_t*>(buf), n);
  c->unsentTotal_ += n;
  c->needsWrite_ = true;
  return static_cast<ssize_t>(n);
}

int QuicStream::flush() {
  StreamImpl::of(this)->conn_->needsWrite_ = true;
  return 0;
}

bool QuicStream::wantRead(bool on) {
  StreamImpl* s = StreamImpl::of(this);
  bool previous = s->wantRead_;
  s->wantRead_ = on && s->conn_->live();
  return previous;
}

bool QuicStream::wantWrite(bool on) {
  StreamImpl* s = StreamImpl::of(this);
  bool previous = s->wantWrite_;
  s->wantWrite_ = on && s->conn_->live();
  return previous;
}

int QuicStream::shutdown(int how) {
  if (how < 0 || how > 2) {
    errno = EINVAL;
    return -1;
  }
  StreamImpl* s = StreamImpl::of(this);
  ConnectionImpl* c = s->conn_;
  if ((how == 0 || how == 2) && !s->readShut_) {
    s->readShut_ = true;
    s->wantRead_ = false;
    size_t dropped = s->recv_.clear();
    if (c->live()) {
      ngtcp2_conn_extend_max_offset(c->conn_, dropped);
      if (!s->finReceived_ && !s->resetReceived_) ngtcp2_conn_shutdown_stream_read(c->conn_, s->id_, 0);
    }
  }
  if ((how == 1 || how == 2) && !s->finRequested_) {
    s->finRequested_ = true;
    s->wantWrite_ = false;
    if (s->writeDead_) c->drop(s);
  }
  c->needsWrite_ = true;
  return 0;
}

void QuicStream::close() {
  StreamImpl* s = StreamImpl::of(this);
  shutdown(2);
  s->userClosed_ = true;
}

}  // namespace velto::remote::quic
