#include <openssl/mem.h>
#include <openssl/rand.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "quic/layer/quic_crypto.h"
#include "quic/layer/quic_endpoint_impl.h"
#include "quic/layer/quic_log_internal.h"

namespace velto::remote::quic {

namespace {

constexpr size_t kShortHeaderCidLen = 8;
// Clients must pad their first Initial to this size; anything shorter that
// names an unknown version gets no answer.
constexpr size_t kMinInitialSize = 1200;

// Same IP address, whatever the port.
bool sameHost(const sockaddr* a, const sockaddr* b) {
  if (a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  }
  return memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

bool hasEveryCallback(const QuicCallbacks* cb) {
  return cb != nullptr && cb->onNewConn != nullptr && cb->onConnClosed != nullptr && cb->onNewStream != nullptr &&
         cb->onRead != nullptr && cb->onWrite != nullptr && cb->onClose != nullptr && cb->packetsOut != nullptr &&
         cb->getSslCtx != nullptr;
}

}  // namespace

std::unique_ptr<QuicEndpoint> QuicEndpoint::create(const QuicEndpointConfig& config) {
  if (!hasEveryCallback(config.callbacks)) {
    quicLog(QuicLogLevel::kError, "endpoint not created: a required callback is missing");
    return nullptr;
  }
  std::string error;
  if (!checkSettings(config.settings, config.mode, &error)) {
    quicLog(QuicLogLevel::kError, "endpoint not created: %s", error.c_str());
    return nullptr;
  }
  return std::make_unique<EndpointImpl>(config);
}

EndpointImpl::~EndpointImpl() {
  for (auto& conn : conns_) conn->reportClosed();
  conns_.clear();
}

int EndpointImpl::packetIn(const unsigned char* data, size_t len, const sockaddr* local, const sockaddr* peer,
                           void* peerCtx, int ecn) {
  // ngtcp2 asserts on an empty datagram.
  if (data == nullptr || len == 0) return -1;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kShortHeaderCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (config_.mode != QuicMode::kServer || len < kMinInitialSize) return 1;
    sendVersionNegotiation(vc, local, peer, peerCtx);
    return 0;
  }
  if (rv != 0) return -1;
  auto it = routes_.find(cidKey(vc.dcid, vc.dcidlen));
  if (it != routes_.end()) {
    it->second->read(data, len, peer, ecn);
    return 0;
  }
  if (config_.mode != QuicMode::kServer || coolingDown_) return 1;
  // ngtcp2 knows drafts and version 2 besides v1, but a connection here
  // speaks v1 only: other versions are offered v1 instead.
  if (vc.version != 0 && vc.version != NGTCP2_PROTO_VER_V1) {
    if (len < kMinInitialSize) return 1;
    sendVersionNegotiation(vc, local, peer, peerCtx);
    return 0;
  }
  return acceptInitial(data, len, local, peer, peerCtx);
}

int EndpointImpl::acceptInitial(const unsigned char* data, size_t len, const sockaddr* local, const sockaddr* peer,
                                void* peerCtx) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return 1;
  const ngtcp2_tstamp now = clock_();
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0) {
    switch (tokens_.check(hd.token.base, hd.token.len, peer, hd.dcid, now, &odcid)) {
      case RetryTokens::Verdict::kValid:
        validated = true;
        break;
      case RetryTokens::Verdict::kNotOurs:
        break;
      case RetryTokens::Verdict::kRefused:
      case RetryTokens::Verdict::kExpired:
        refuseToken(hd, local, peer, peerCtx);
        return 0;
    }
  }
  if (!validated) {
    // Under pressure an Initial without a token costs no state and no
    // TLS work: the Retry asks its client to prove its address first.
    countNewHandshake(now);
    updateRetrying(now);
    if (retrying_) {
      sendRetry(hd, local, peer, peerCtx, now);
      return 0;
    }
  }
  // Every Initial with a new destination ID would open a connection: a
  // flood of them must not take more than a fixed share of memory. When
  // the slots are full, a half-open handshake gives way to a newcomer
  // whose address is validated (full slots mean pressure, so any other
  // newcomer got a Retry above).
  const bool full = conns_.size() >= kMaxServerConnections;
  if (full && (!validated || halfOpenToEvict() == conns_.end())) return 1;
  auto conn = std::make_unique<ConnectionImpl>(this, true, peerCtx);
  if (!conn->initServer(local, peer, hd, validated ? &odcid : nullptr)) return 1;
  ConnectionImpl* raw = conn.get();
  conns_.push_back(std::move(conn));
  raw->read(data, len, peer, 0);
  if (raw->state_ == ConnectionImpl::State::kDead) {
    // The Initial did not decrypt: free at once what nobody was told of.
    conns_.pop_back();
    return 1;
  }
  // Only an Initial that decrypted displaces anyone; the newcomer itself
  // is last in the list and never the one chosen.
  if (full) conns_.erase(halfOpenToEvict());
  return 0;
}

std::list<std::unique_ptr<ConnectionImpl>>::iterator EndpointImpl::halfOpenToEvict() {
  // Half-open: a handshake that nobody was told of and that has not
  // completed. Dropping one sends nothing and tells nobody; its client,
  // if real, retransmits its Initial and starts anew.
  auto halfOpen = [](const ConnectionImpl& c) { return !c.announced_ && !c.handshakeCompleted_; };
  // Handshakes whose address is not validated go first: a validated one
  // gives way only to another validated one.
  for (bool validated : {false, true}) {
    auto chosen = conns_.end();
    size_t chosenCount = 0;
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if (!halfOpen(**it) || (*it)->validated_ != validated) continue;
      // The oldest half-open handshake of the address that holds the most
      // of them: a flood from one address displaces its own handshakes
      // first, and a client elsewhere keeps its slot.
      size_t count = 0;
      for (const auto& other : conns_) {
        if (halfOpen(*other) && other->validated_ == validated &&
            sameHost(other->peerAddress(), (*it)->peerAddress())) {
          ++count;
        }
      }
      if (count > chosenCount) {
        chosen = it;
        chosenCount = count;
      }
    }
    if (chosen != conns_.end()) return chosen;
  }
  return conns_.end();
}

void EndpointImpl::countNewHandshake(ngtcp2_tstamp now) {
  if (now < windowStart_ || now - windowStart_ >= kPressureWindowNs) {
    previousWindowCount_ = now >= windowStart_ && now - windowStart_ < 2 * kPressureWindowNs ? windowCount_ : 0;
    windowStart_ = now;
    windowCount_ = 0;
  }
  ++windowCount_;
}

size_t EndpointImpl::recentNewHandshakes(ngtcp2_tstamp now) const {
  const ngtcp2_tstamp age = now >= windowStart_ ? now - windowStart_ : 0;
  if (age >= 2 * kPressureWindowNs) return 0;
  if (age >= kPressureWindowNs) return windowCount_;
  return windowCount_ + previousWindowCount_;
}

bool EndpointImpl::underPressure(ngtcp2_tstamp now) const {
  return conns_.size() >= kMaxServerConnections || recentNewHandshakes(now) > kNewHandshakesUnderPressure;
}

bool EndpointImpl::pressureOver(ngtcp2_tstamp now) const {
  return conns_.size() <= kMaxServerConnections / 2 && recentNewHandshakes(now) <= kNewHandshakesUnderPressure / 2;
}

void EndpointImpl::updateRetrying(ngtcp2_tstamp now) {
  // Half the slots and half the rate between the two, so that a slot
  // freed now and then under a slow flood does not switch it back and
  // forth.
  if (retrying_ ? !pressureOver(now) : !underPressure(now)) return;
  retrying_ = !retrying_;
  if (retrying_) {
    retryingSince_ = now;
    retriesSent_ = 0;
    warn("under pressure (%zu of %zu connections held, %zu new handshakes asked for lately): Initials without a "
         "token are answered with Retry",
         conns_.size(), kMaxServerConnections, recentNewHandshakes(now));
  } else {
    warn("pressure over: Initials are no longer answered with Retry (%llu Retry packets in %.1f s)",
         static_cast<unsigned long long>(retriesSent_), static_cast<double>(now - retryingSince_) / 1e9);
  }
}

void EndpointImpl::warn(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (callbacks_.onWarning != nullptr) {
    callbacks_.onWarning(config_.streamIfCtx, line);
  } else {
    quicLog(QuicLogLevel::kWarn, "%s", line);
  }
}

EndpointImpl::RetryAead::RetryAead() {
  retryAead(&aead);
  if (!makeRetryAeadCtx(&ctx)) ctx.native_handle = nullptr;
}

EndpointImpl::RetryAead::~RetryAead() { freeAeadCtx(&ctx); }

void EndpointImpl::sendRetry(const ngtcp2_pkt_hd& hd, const sockaddr* local, const sockaddr* peer, void* peerCtx,
                             ngtcp2_tstamp now) {
  uint8_t* buf = packetBuffer();
  if (buf == nullptr || retryAead_.ctx.native_handle == nullptr) return;
  // The ID the client uses next, and to which its token is bound.
  uint8_t id[kShortHeaderCidLen];
  RAND_bytes(id, sizeof(id));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, id, sizeof(id));
  uint8_t token[RetryTokens::kMaxLen];
  const size_t tokenLen = tokens_.make(token, peer, hd.dcid, scid, now);
  if (tokenLen == 0) return;
  ngtcp2_ssize n = ngtcp2_pkt_write_retry(buf, kMaxPacketSize, hd.version, &hd.scid, &scid, &hd.dcid, token, tokenLen,
                                          cryptoEncrypt, &retryAead_.aead, &retryAead_.ctx);
  if (n <= 0) return;
  ++retriesSent_;
  sendNow(static_cast<size_t>(n), local, peer, peerCtx);
}

void EndpointImpl::refuseToken(const ngtcp2_pkt_hd& hd, const sockaddr* local, const sockaddr* peer,
                               void* peerCtx) {
  uint8_t* buf = packetBuffer();
  if (buf == nullptr) return;
  // The server's Initial keys for the ID that the client sends to.
  ngtcp2_crypto_ctx ctx;
  initialCryptoCtx(&ctx);
  uint8_t clientSecret[kInitialSecretLen];
  uint8_t serverSecret[kInitialSecretLen];
  PacketKeys keys;
  const bool derived = deriveInitialSecrets(hd.dcid, clientSecret, serverSecret) &&
                       derivePacketKeys(ctx, serverSecret, sizeof(serverSecret), &keys);
  OPENSSL_cleanse(clientSecret, sizeof(clientSecret));
  OPENSSL_cleanse(serverSecret, sizeof(serverSecret));
  KeyCtxs ctxs;
  if (!derived || !ctxs.make(ctx, keys)) return;
  uint8_t id[kShortHeaderCidLen];
  RAND_bytes(id, sizeof(id));
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, id, sizeof(id));
  ngtcp2_ssize n = ngtcp2_pkt_write_connection_close(buf, kMaxPacketSize, hd.version, &hd.scid, &scid,
                                                     NGTCP2_INVALID_TOKEN, nullptr, 0, cryptoEncrypt, &ctx.aead,
                                                     &ctxs.aead, keys.iv, cryptoHpMask, &ctx.hp, &ctxs.hp);
  if (n <= 0) return;
  sendNow(static_cast<size_t>(n), local, peer, peerCtx);
}

void EndpointImpl::sendNow(size_t len, const sockaddr* local, const sockaddr* peer, void* peerCtx) {
  ngtcp2_path path{{const_cast<sockaddr*>(local), lengthOf(local)}, {const_cast<sockaddr*>(peer), lengthOf(peer)}, nullptr};
  commitPacket(len, path, 0, peerCtx);
  flushPackets();
}

void EndpointImpl::sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr* local, const sockaddr* peer,
                                          void* peerCtx) {
  uint8_t* buf = packetBuffer();
  if (buf == nullptr) return;
  uint8_t unused = 0;
  RAND_bytes(&unused, 1);
  const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, kMaxPacketSize, unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
  if (n <= 0) return;
  sendNow(static_cast<size_t>(n), local, peer, peerCtx);
}

void EndpointImpl::processConns() {
  ngtcp2_tstamp now = nowNs();
  // Connections made during the pass (none are) would be processed next
  // time; closing ones are freed once their period is over.
  for (auto& conn : conns_) conn->process(now);
  flushPackets();
  reap();
  if (retrying_) updateRetrying(clock_());
}

void EndpointImpl::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->state_ == ConnectionImpl::State::kDead) {
      (*it)->reportClosed();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void EndpointImpl::sendUnsentPackets() {
  blocked_ = false;
  flushPackets();
}

bool EndpointImpl::earliestAdvTick(int* diffUs) const {
  if (conns_.empty()) return false;
  ngtcp2_tstamp next = UINT64_MAX;
  for (const auto& conn : conns_) next = std::min(next, conn->nextTick());
  ngtcp2_tstamp now = nowNs();
  // Answering with Retry ends when the pressure has passed, which is seen
  // in processing.
  if (retrying_) next = std::min(next, now + kPressureWindowNs / 4);
  int64_t diff = next <= now ? 0 : static_cast<int64_t>(std::min<uint64_t>((next - now) / 1000, INT32_MAX));
  *diffUs = static_cast<int>(diff);
  return true;
}

QuicConnection* EndpointImpl::connect(const sockaddr* local, const sockaddr* peer, void* peerCtx,
                                      const char* hostname) {
  if (config_.mode != QuicMode::kClient || coolingDown_ || local == nullptr || peer == nullptr) return nullptr;
  auto conn = std::make_unique<ConnectionImpl>(this, false, peerCtx);
  if (!conn->initClient(local, peer, hostname)) return nullptr;
  ConnectionImpl* raw = conn.get();
  conns_.push_back(std::move(conn));
  raw->announced_ = true;
  raw->ctx_ = callbacks_.onNewConn(config_.streamIfCtx, raw);
  return raw;
}

void EndpointImpl::cooldown() {
  coolingDown_ = true;
  for (auto& conn : conns_) {
    if (conn->live()) conn->close();
  }
}

uint8_t* EndpointImpl::packetBuffer() {
  if (blocked_) return nullptr;
  if (queued_ == kBatchSize) flushPackets();
  if (blocked_) return nullptr;
  if (slots_.size() == queued_) slots_.push_back(std::make_unique<Slot>());
  return slots_[queued_]->data.data();
}

void EndpointImpl::commitPacket(size_t len, const ngtcp2_path& path, int ecn, void* peerCtx) {
  Slot& slot = *slots_[queued_];
  slot.len = len;
  memcpy(&slot.local, path.local.addr, std::min<size_t>(path.local.addrlen, sizeof(slot.local)));
  memcpy(&slot.dest, path.remote.addr, std::min<size_t>(path.remote.addrlen, sizeof(slot.dest)));
  slot.peerCtx = peerCtx;
  slot.ecn = ecn;
  ++queued_;
  if (queued_ == kBatchSize) flushPackets();
}

void EndpointImpl::flushPackets() {
  if (queued_ == 0 || blocked_) return;
  QuicOutSpec specs[kBatchSize];
  for (size_t i = 0; i < queued_; ++i) {
    Slot& slot = *slots_[i];
    slot.iov.iov_base = slot.data.data();
    slot.iov.iov_len = slot.len;
    specs[i] = QuicOutSpec{&slot.iov, 1, reinterpret_cast<const sockaddr*>(&slot.local),
                           reinterpret_cast<const sockaddr*>(&slot.dest), slot.peerCtx, slot.ecn};
  }
  int sent = callbacks_.packetsOut(config_.packetsOutCtx, specs, static_cast<unsigned>(queued_));
  size_t done = sent < 0 ? 0 : std::min<size_t>(static_cast<size_t>(sent), queued_);
  if (done == queued_) {
    queued_ = 0;
    return;
  }
  // Keep the rest, in order, for sendUnsentPackets.
  std::rotate(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(done),
              slots_.begin() + static_cast<std::ptrdiff_t>(queued_));
  queued_ -= done;
  blocked_ = true;
}

void EndpointImpl::route(const std::string& key, ConnectionImpl* conn) { routes_[key] = conn; }

void EndpointImpl::unroute(const std::string& key, const ConnectionImpl* conn) {
  auto it = routes_.find(key);
  if (it != routes_.end() && it->second == conn) routes_.erase(it);
}

}  // namespace velto::remote::quic
