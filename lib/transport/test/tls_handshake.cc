#include "tls_handshake.h"

#include <openssl/bio.h>

namespace velto::test {
namespace {

enum class Step { kPending, kDone, kFailed };

Step advance(SSL* ssl) {
  const int rc = SSL_do_handshake(ssl);
  if (rc == 1) return Step::kDone;
  return SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ ? Step::kPending : Step::kFailed;
}

// Keeps the first ticket of the connection in its HandshakeResult.
int keepTicket(SSL* ssl, SSL_SESSION* session) {
  auto* result = static_cast<HandshakeResult*>(SSL_get_app_data(ssl));
  if (result == nullptr || result->ticket) return 0;
  result->ticket.reset(session);
  return 1;
}

}  // namespace

HandshakeResult runHandshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx, const std::vector<std::string>& clientAlpn,
                             SSL_SESSION* resume) {
  HandshakeResult result;
  bssl::UniquePtr<SSL> client(SSL_new(clientCtx));
  bssl::UniquePtr<SSL> server(SSL_new(serverCtx));
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  if (!client || !server || !BIO_new_bio_pair(&clientBio, 0, &serverBio, 0)) return {};
  SSL_set_bio(client.get(), clientBio, clientBio);
  SSL_set_bio(server.get(), serverBio, serverBio);
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());
  SSL_CTX_sess_set_new_cb(clientCtx, keepTicket);
  SSL_set_app_data(client.get(), &result);
  if (resume != nullptr) {
    // Resumption alone, as over QUIC here: no 0-RTT data.
    SSL_set_early_data_enabled(client.get(), 0);
    SSL_set_session(client.get(), resume);
  }

  std::string wire;
  for (const std::string& name : clientAlpn) wire += static_cast<char>(name.size()) + name;
  if (!wire.empty()) {
    SSL_set_alpn_protos(client.get(), reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  }

  // Each round moves every flight one step; a TLS 1.3 handshake needs three.
  Step clientStep = Step::kPending;
  Step serverStep = Step::kPending;
  for (int round = 0; round < 16; ++round) {
    if (clientStep == Step::kPending) clientStep = advance(client.get());
    if (serverStep == Step::kPending) serverStep = advance(server.get());
    if (clientStep != Step::kPending && serverStep != Step::kPending) break;
  }

  result.clientOk = clientStep == Step::kDone;
  result.serverOk = serverStep == Step::kDone;
  const uint8_t* alpn = nullptr;
  unsigned alpnLength = 0;
  SSL_get0_alpn_selected(client.get(), &alpn, &alpnLength);
  result.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  result.serverGotClientCert = bssl::UniquePtr<X509>(SSL_get_peer_certificate(server.get())) != nullptr;
  result.resumed = result.ok() && SSL_session_reused(server.get());
  // TLS 1.3 tickets follow the handshake. Over TCP a server sends them
  // with its first write (QUIC flushes them at once); the client takes
  // them in with a read.
  uint8_t byte = 0;
  if (result.ok()) {
    SSL_write(server.get(), &byte, 0);
    SSL_read(client.get(), &byte, 1);
  }
  SSL_set_app_data(client.get(), nullptr);
  return result;
}

}  // namespace velto::test
