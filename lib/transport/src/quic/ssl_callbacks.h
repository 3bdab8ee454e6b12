// The callbacks that every built TLS context carries. They find their state
// through the context's ex-data (ssl_context_builder.h).
#pragma once

#include <openssl/ssl.h>

#include "quic/ssl_context_builder.h"

namespace velto::remote {

// The UUID test of one certificate of a peer's chain. Only the leaf (depth 0)
// is judged: its first common name must hold "UUID=<hex digits and dashes>;"
// and `verifyUuid` must accept the first such UUID. Other depths pass.
bool verifyCommonName(X509* certificate, int depth, const VerifyUuidCallback& verifyUuid);

// Server side: accepts a client only when it offers "DEDIZU".
int sslCbSelectAlpn(SSL* ssl, const uint8_t** out, uint8_t* outLength, const uint8_t* in, unsigned inLength,
                    void* arg);
// Trace of handshake states and alerts.
void sslCbInfo(const SSL* ssl, int where, int result);
// Per certificate of the peer's chain: UUID test, key-provider rescue, verdict.
int sslCbVerifyFilter(int preverified, X509_STORE_CTX* store);
// Appends the line to the file named by VX_SSL_KEYS_PATH, if set.
void sslCbKeylogLogLine(const SSL* ssl, const char* line);

}  // namespace velto::remote
