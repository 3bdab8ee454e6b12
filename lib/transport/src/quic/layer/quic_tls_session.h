// The TLS 1.3 handshake of one connection: BoringSSL's QUIC interface on
// one side, an ngtcp2 connection on the other. It installs the keys of
// every encryption level, carries the handshake bytes both ways, exchanges
// the transport parameters and turns TLS failures into ngtcp2 errors (the
// alert then goes out in the CONNECTION_CLOSE).
#pragma once

#include <ngtcp2/ngtcp2.h>
#include <openssl/ssl.h>

#include <string>

namespace velto::remote::quic {

// Maps between the encryption-level numbers of the two libraries.
ngtcp2_crypto_level toNgtcp2Level(ssl_encryption_level_t level);
ssl_encryption_level_t toSslLevel(ngtcp2_crypto_level level);

// Installs QUIC v1 Initial keys derived from `dcid` (the client's first
// destination ID) for `version` (QUIC v1 unless a version negotiation asks
// for another compatible one).
int installInitialKeys(ngtcp2_conn* conn, const ngtcp2_cid& dcid, bool vneg, uint32_t version);

class QuicTlsSession {
 public:
  QuicTlsSession() = default;
  QuicTlsSession(const QuicTlsSession&) = delete;
  QuicTlsSession& operator=(const QuicTlsSession&) = delete;

  // Makes the SSL object from `ctx` for `conn`. A client offers `alpn`
  // (plain text) and `hostname` (may be null) as the server name. Returns
  // false when BoringSSL refuses.
  bool init(SSL_CTX* ctx, ngtcp2_conn* conn, bool client, const std::string& alpn, const char* hostname);

  SSL* ssl() const { return ssl_.get(); }

  // Bodies of the ngtcp2 callbacks of the same names.
  int clientInitial();
  int recvClientInitial(const ngtcp2_cid& dcid);
  int recvRetry();
  int recvCryptoData(ngtcp2_crypto_level level, const uint8_t* data, size_t len);
  int versionNegotiation(uint32_t version, const ngtcp2_cid& clientDcid);

 private:
  static QuicTlsSession* of(SSL* ssl);
  static int setReadSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                           size_t len);
  static int setWriteSecret(SSL* ssl, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                            size_t len);
  static int addHandshakeData(SSL* ssl, ssl_encryption_level_t level, const uint8_t* data, size_t len);
  static int flushFlight(SSL* ssl);
  static int sendAlert(SSL* ssl, ssl_encryption_level_t level, uint8_t alert);
  static const SSL_QUIC_METHOD kQuicMethod;

  int installSecret(bool rx, ssl_encryption_level_t level, const SSL_CIPHER* cipher, const uint8_t* secret,
                    size_t len);
  bool decodeRemoteParams();
  bool setLocalParams();
  int driveHandshake();

  bssl::UniquePtr<SSL> ssl_;
  ngtcp2_conn* conn_ = nullptr;
  bool client_ = false;
  bool cryptoCtxSet_ = false;
  bool remoteParamsDecoded_ = false;
};

}  // namespace velto::remote::quic
