// Drives a TLS handshake between two SSL objects over an in-memory BIO pair,
// so contexts can be tested without sockets or QUIC.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace velto::test {

// A TLS 1.3 client may finish before the server has judged the client's
// certificate, so a refused client certificate shows in `serverOk`.
struct HandshakeResult {
  bool clientOk = false;
  bool serverOk = false;
  std::string alpn;                    // as the client sees it
  bool serverGotClientCert = false;
  bool resumed = false;                // the server took the offered session
  // A session ticket the client got after the handshake, if the server
  // issued one (the client context must cache client sessions).
  bssl::UniquePtr<SSL_SESSION> ticket;
  bool ok() const { return clientOk && serverOk; }
};

// `clientAlpn` is the list of protocol names the client offers; `resume`,
// when given, a session the client offers to resume.
HandshakeResult runHandshake(SSL_CTX* client, SSL_CTX* server,
                             const std::vector<std::string>& clientAlpn = {"DEDIZU"},
                             SSL_SESSION* resume = nullptr);

}  // namespace velto::test
