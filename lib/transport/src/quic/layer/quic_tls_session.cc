/*
 * Joins BoringSSL's QUIC handshake to an ngtcp2 connection. Handshake bytes from the peer enter
 * through recvCryptoData(), which drives TLS; TLS answers through the callbacks in kQuicMethod,
 * which submit outgoing bytes to ngtcp2 and turn secrets into installed packet keys. Initial keys
 * do not come from TLS but from a connection ID. init() has to run first, because the callbacks
 * find their session through the SSL object and use its connection.
 */
#include "quic/layer/quic_tls_session.h"

#include <openssl/err.h>
#include <openssl/mem.h>

#include <cstring>

#include "quic/layer/quic_crypto.h"
#include "quic/layer/quic_log_internal.h"

namespace velto::remote::quic {

namespace {

constexpr uint8_t kAlertNoApplicationProtocol = 120;

}  // namespace

// The four levels map one to one in both directions; an unknown value counts as the application
// level.
ngtcp2_crypto_level toNgtcp2Level(ssl_encryption_level_t level) {
  switch (level) {
    case ssl_encryption_initial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case ssl_encryption_early_data:
      return NGTCP2_CRYPTO_LEVEL_EARLY;
    case ssl_encryption_handshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case ssl_encryption_application:
    default:
      return NGTCP2_CRYPTO_LEVEL_APPLICATION;
  }
}

ssl_encryption_level_t toSslLevel(ngtcp2_crypto_level level) {
  switch (level) {
    case NGTCP2_CRYPTO_LEVEL_INITIAL:
      return ssl_encryption_initial;
    case NGTCP2_CRYPTO_LEVEL_EARLY:
      return ssl_encryption_early_data;
    case NGTCP2_CRYPTO_LEVEL_HANDSHAKE:
      return ssl_encryption_handshake;
    case NGTCP2_CRYPTO_LEVEL_APPLICATION:
    default:
      return ssl_encryption_application;
  }
}

// Derives both directions' Initial keys from `dcid` alone, so each end computes the same pair and
// picks its receiving side by role: a server reads with the client's keys. `version` is used only
// with `vneg`, when the keys are installed for a negotiated version. Any failure becomes
// NGTCP2_ERR_CALLBACK_FAILURE.
int installInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool vneg, uint32_t version) {
  ngtcp2_crypto_ctx ctx;
  initialCryptoCtx(&ctx);
  if (!vneg) ngtcp2_conn_set_initial_crypto_ctx(conn, &ctx);
  uint8_t clientSecret[kInitialSecretLen];
  uint8_t serverSecret[kInitialSecretLen];
  PacketKeys clientKeys;
  PacketKeys serverKeys;
  bool derived = deriveInitialSecrets(dcid, clientSecret, serverSecret) &&
                 derivePacketKeys(ctx, clientSecret, sizeof(clientSecret), &clientKeys) &&
                 derivePacketKeys(ctx, serverSecret, sizeof(serverSecret), &serverKeys);
  // Wiped before the result is tested, so the secrets leave the stack on the failure path too.
  OPENSSL_cleanse(clientSecret, sizeof(clientSecret));
  OPENSSL_cleanse(serverSecret, sizeof(serverSecret));
  if (!derived) return NGTCP2_ERR_CALLBACK_FAILURE;
  bool server = ngtcp2_conn_is_server(conn) != 0;
  const PacketKeys& rx = server ? clientKeys : serverKeys;
  const PacketKeys& tx = server ? serverKeys : clientKeys;
  KeyCtxs rxCtxs;
  KeyCtxs txCtxs;
  int rv = NGTCP2_ERR_CALLBACK_FAILURE;
  if (rxCtxs.make(ctx, rx) && txCtxs.make(ctx, tx)) {
    rv = vneg ? ngtcp2_conn_install_vneg_initial_key(conn, version, &rxCtxs.aead, rx.iv, &rxCtxs.hp, &txCtxs.aead,
                                                     tx.iv, &txCtxs.hp, rx.ivLen)
              : ngtcp2_conn_install_initial_key(conn, &rxCtxs.aead, rx.iv, &rxCtxs.hp, &txCtxs.aead, tx.iv,
                                                &txCtxs.hp, rx.ivLen);
    // On success ngtcp2 owns the cipher contexts and frees them itself; on failure they stay with
    // KeyCtxs.
    if (rv == 0) rxCtxs.owned = txCtxs.owned = false;
  }
  return rv == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The order is that of SSL_QUIC_METHOD's fields. The two secret setters have the same signature,
// so swapping them would compile and install the keys in the wrong direction.
const SSL_QUIC_METHOD QuicTlsSession::kQuicMethod = {
    QuicTlsSession::setReadSecret, QuicTlsSession::setWriteSecret, QuicTlsSession::addHandshakeData,
    QuicTlsSession::flushFlight,   QuicTlsSession::sendAlert,
};

bool QuicTlsSession::init(SSL_CTX* ctx, ngtcp2_conn* conn, bool client, const std::string& alpn,
                          const char* hostname) {
  ssl_.reset(SSL_new(ctx));
  if (!ssl_) return false;
  conn_ = conn;
  client_ = client;
  SSL_set_app_data(ssl_.get(), this);
  if (SSL_set_quic_method(ssl_.get(), &kQuicMethod) != 1) return false;
  // Selects the standard extension number for the transport parameters instead of the one from the
  // drafts.
  SSL_set_quic_use_legacy_codepoint(ssl_.get(), 0);
  if (!client) {
    SSL_set_accept_state(ssl_.get());
    return true;
  }
  SSL_set_connect_state(ssl_.get());
  // ALPN's wire form is a length byte and then the name: "DEDIZU" becomes 6 and six characters.
  // The name may have at most 255 bytes, which is what the length byte and the buffer can hold.
  uint8_t wire[256];
  wire[0] = static_cast<uint8_t>(alpn.size());
  memcpy(wire + 1, alpn.data(), alpn.size());
  // Unlike the other SSL calls here, this one returns 0 on success.
  if (SSL_set_alpn_protos(ssl_.get(), wire, alpn.size() + 1) != 0) return false;
  return hostname == nullptr || SSL_set_tlsext_host_name(ssl_.get(), hostname) == 1;
}

QuicTlsSession* QuicTlsSession::of(SSL* ssl) { return static_cast<QuicTlsSession*>(SSL_get_app_data(ssl)); }

int QuicTlsSession::setReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                                  const uint8_t* secret, size_t len) {
  return of(ssl)->installSecret(true, level, cipher, secret, len);
}

int QuicTlsSession::setWriteSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                                   const uint8_t* secret, size_t len) {
  return of(ssl)->installSecret(false, level, cipher, secret, len);
}

// Follows BoringSSL's callback convention, 1 for success and 0 for failure, so ngtcp2's error code
// is kept in the connection instead.
int QuicTlsSession::addHandshakeData(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data, size_t len) {
  QuicTlsSession* self = of(ssl);
  int rv = ngtcp2_conn_submit_crypto_data(self->conn_, toNgtcp2Level(level), data, len);
  if (rv != 0) {
    ngtcp2_conn_set_tls_error(self->conn_, rv);
    return 0;
  }
  return 1;
}

// Nothing to do: addHandshakeData() has already given the bytes to ngtcp2, which sends them when
// packets are next written.
int QuicTlsSession::flushFlight(SSL* /*ssl*/) { return 1; }

int QuicTlsSession::sendAlert(SSL* ssl, ssl_encryption_level_t /*level*/, uint8_t alert) {
  ngtcp2_conn_set_tls_alert(of(ssl)->conn_, alert);
  return 1;
}

// BoringSSL calls this once per level and direction as secrets become available. Returning 0 makes
// the handshake fail.
int QuicTlsSession::installSecret(bool rx, ssl_encryption_level_t level, const SSL_CIPHER* cipher,
                                  const uint8_t* secret, size_t len) {
  // Initial keys come from installInitialKeys(), and early data is not used. Reporting success
  // lets the handshake go on.
  if (level == ssl_encryption_early_data || level == ssl_encryption_initial) return 1;
  // The first secret fixes the negotiated cipher for the connection; later secrets reuse its
  // context.
  if (!cryptoCtxSet_) {
    ngtcp2_crypto_ctx ctx;
    if (!cryptoCtxForCipher(cipher, &ctx)) return 0;
    ngtcp2_conn_set_crypto_ctx(conn_, &ctx);
    cryptoCtxSet_ = true;
  }
  const ngtcp2_crypto_ctx& ctx = *ngtcp2_conn_get_crypto_ctx(conn_);
  PacketKeys keys;
  if (!derivePacketKeys(ctx, secret, len, &keys)) return 0;
  KeyCtxs ctxs;
  bool made = ctxs.make(ctx, keys);
  // -1 marks a failure that has no ngtcp2 code, such as contexts that could not be made. ngtcp2's
  // own codes are lower, so only those are recorded as the TLS error below.
  int rv = -1;
  if (made) {
    if (level == ssl_encryption_handshake) {
      // A server reads the client's parameters before its handshake keys
      // and answers with its own right after them.
      if (!client_ && !decodeRemoteParams()) return 0;
      rv = rx ? ngtcp2_conn_install_rx_handshake_key(conn_, &ctxs.aead, keys.iv, keys.ivLen, &ctxs.hp)
              : ngtcp2_conn_install_tx_handshake_key(conn_, &ctxs.aead, keys.iv, keys.ivLen, &ctxs.hp);
      // Ownership is given up before setLocalParams() can fail, or the contexts would be freed
      // twice.
      if (rv == 0) ctxs.owned = false;
      if (rv == 0 && !rx && !client_ && !setLocalParams()) rv = -1;
    } else {
      // The server's parameters arrive in its encrypted handshake messages, so a client can decode
      // them by the time its 1-RTT read secret appears.
      if (rx && client_ && !decodeRemoteParams()) return 0;
      rv = rx ? ngtcp2_conn_install_rx_key(conn_, secret, len, &ctxs.aead, keys.iv, keys.ivLen, &ctxs.hp)
              : ngtcp2_conn_install_tx_key(conn_, secret, len, &ctxs.aead, keys.iv, keys.ivLen, &ctxs.hp);
      if (rv == 0) ctxs.owned = false;
    }
  }
  if (rv != 0) {
    if (rv < -1) ngtcp2_conn_set_tls_error(conn_, rv);
    return 0;
  }
  return 1;
}

bool QuicTlsSession::decodeRemoteParams() {
  // On a server both handshake secrets lead here, so the second call must not decode again.
  if (remoteParamsDecoded_) return true;
  const uint8_t* data = nullptr;
  size_t len = 0;
  SSL_get_peer_quic_transport_params(ssl_.get(), &data, &len);
  int rv = ngtcp2_conn_decode_remote_transport_params(conn_, data, len);
  if (rv != 0) {
    quicLog(QuicLogLevel::kInfo, "peer transport parameters refused: %s", ngtcp2_strerror(rv));
    ngtcp2_conn_set_tls_error(conn_, rv);
    return false;
  }
  remoteParamsDecoded_ = true;
  return true;
}

// The parameters travel inside the TLS handshake, so this has to run before TLS writes the message
// that carries them: the ClientHello on a client, EncryptedExtensions on a server.
bool QuicTlsSession::setLocalParams() {
  uint8_t buf[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn_, buf, sizeof(buf));
  if (n < 0) {
    ngtcp2_conn_set_tls_error(conn_, static_cast<int>(n));
    return false;
  }
  return SSL_set_quic_transport_params(ssl_.get(), buf, static_cast<size_t>(n)) == 1;
}

int QuicTlsSession::clientInitial() {
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  if (installInitialKeys(conn_, *dcid, false, 0) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // Driving the handshake with no input makes TLS produce the ClientHello, which needs the
  // parameters set first.
  if (!setLocalParams() || driveHandshake() != 0) {
    ERR_clear_error();
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int QuicTlsSession::recvClientInitial(const ngtcp2_cid& dcid) {
  return installInitialKeys(conn_, dcid, false, 0) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// A Retry changes the destination ID from which Initial keys are derived, so they are made anew.
// The TLS state is left as it is.
int QuicTlsSession::recvRetry() {
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(conn_);
  return installInitialKeys(conn_, *dcid, false, 0) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicTlsSession::versionNegotiation(uint32_t version, const ngtcp2_cid& clientDcid) {
  return installInitialKeys(conn_, clientDcid, true, version) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int QuicTlsSession::recvCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len) {
  int rv = SSL_provide_quic_data(ssl_.get(), toSslLevel(level), data, len) == 1 ? driveHandshake() : NGTCP2_ERR_CRYPTO;
  // BoringSSL leaves its reasons on the thread's error queue, where they
  // would be taken for the failure of whatever runs next on this thread.
  if (rv != 0) ERR_clear_error();
  return rv;
}

// Returns 0 also while the handshake merely waits for more bytes from the peer. Once it has
// completed, later calls only process post-handshake messages such as session tickets.
int QuicTlsSession::driveHandshake() {
  if (!ngtcp2_conn_get_handshake_completed(conn_)) {
    int rv = SSL_do_handshake(ssl_.get());
    if (rv <= 0) {
      int err = SSL_get_error(ssl_.get(), rv);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
      quicLog(QuicLogLevel::kInfo, "TLS handshake failed: alert %u", ngtcp2_conn_get_tls_alert(conn_));
      return NGTCP2_ERR_CRYPTO;
    }
    if (client_) {
      const uint8_t* selected = nullptr;
      unsigned selectedLen = 0;
      SSL_get0_alpn_selected(ssl_.get(), &selected, &selectedLen);
      // BoringSSL completes the handshake even when the server selects no protocol. TLS raises no
      // alert of its own then, so it is set by hand.
      if (selectedLen == 0) {
        quicLog(QuicLogLevel::kInfo, "TLS handshake failed: server chose no application protocol");
        ngtcp2_conn_set_tls_alert(conn_, kAlertNoApplicationProtocol);
        return NGTCP2_ERR_CRYPTO;
      }
    }
    ngtcp2_conn_handshake_completed(conn_);
  }
  if (SSL_process_quic_post_handshake(ssl_.get()) != 1) return NGTCP2_ERR_CRYPTO;
  return 0;
}

}  // namespace velto::remote::quic
