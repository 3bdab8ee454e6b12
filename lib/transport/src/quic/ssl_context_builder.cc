/*
 * Turns the settings collected by the setters into a TLS 1.3 context, wrapped in the
 * SslContextExData that owns it. The setters only store values; problems with them show up in
 * build, which logs the reason and returns null, while the smart pointer frees the half-made
 * context. Each build makes a separate context. Context and wrapper refer to each other: the
 * callbacks find the wrapper through an ex-data slot of the context, and the wrapper's destructor
 * releases the context.
 */
#include "quic/ssl_context_builder.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <filesystem>
#include <system_error>

#include "log.h"
#include "quic/ssl_callbacks.h"
#include "quic/ssl_context_indices.h"

namespace velto::remote {

// Both slots are reserved once per process and shared by all contexts. This happens during static
// initialisation, so a context must not be built from another file's static initialiser, where the
// indices could still read 0. No free function is registered: releasing a context leaves the
// objects behind its slots alone.
const int kSslContextExDataIndex =
    SSL_CTX_get_ex_new_index(0, const_cast<char*>("SSLContext"), nullptr, nullptr, nullptr);
const int kSslContextPkeyProviderExDataIndex =
    SSL_CTX_get_ex_new_index(0, const_cast<char*>("SSLContextPkeyProvider"), nullptr, nullptr, nullptr);

namespace {

constexpr char kSystemCaDirectory[] = "/system/etc/security/cacerts";
// SSL_CTX_set_tlsext_ticket_keys accepts exactly this length and fails on any other.
constexpr size_t kTicketKeysSize = 48;

}  // namespace

// This drops one reference only. An SSL made from the context holds its own, so the context can
// live on with a slot that points here; this object therefore has to outlive the handshakes that
// use it.
SslContextExData::~SslContextExData() {
  if (context) SSL_CTX_free(context);
  context = nullptr;
}

SslContextBuilder& SslContextBuilder::setVerifyCert(bool verify) {
  verifyCert = verify;
  return *this;
}

SslContextBuilder& SslContextBuilder::setCertLocation(const std::string& location) {
  certLocation = location;
  return *this;
}

SslContextBuilder& SslContextBuilder::setPrivateKeyLocation(const std::string& location) {
  privateKeyLocation = location;
  return *this;
}

SslContextBuilder& SslContextBuilder::setVerifyLocation(const std::string& location) {
  verifyLocation = location;
  return *this;
}

SslContextBuilder& SslContextBuilder::setPKeyProvider(std::shared_ptr<PKeyProvider> provider) {
  pkeyProvider = std::move(provider);
  return *this;
}

// Takes effect only while certificate verification is on, because the test runs inside the verify
// callback.
SslContextBuilder& SslContextBuilder::setVerifyUuidCb(const VerifyUuidCallback& callback) {
  verifyUuidCb = callback;
  return *this;
}

SslContextBuilder& SslContextBuilder::setExpectedHostName(const std::string& nameOrAddress) {
  expectedHostName = nameOrAddress;
  return *this;
}

std::unique_ptr<SslContextExData> SslContextBuilder::build() {
  bssl::UniquePtr<SSL_CTX> context(SSL_CTX_new(TLS_method()));
  if (!context) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Can't create SSL exData. Failed to allocate.", __func__, __LINE__);
    return nullptr;
  }
  SSL_CTX* ctx = context.get();
  // QUIC works with TLS 1.3 or later only, so both bounds are pinned to it.
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_default_verify_paths(ctx);

  uint8_t ticketKeys[kTicketKeysSize];
  RAND_bytes(ticketKeys, sizeof ticketKeys);
  if (!SSL_CTX_set_tlsext_ticket_keys(ctx, ticketKeys, sizeof ticketKeys)) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Can't create SSL exData. Can't set tlsext ticket keys", __func__, __LINE__);
    return nullptr;
  }
  // A resumed session skips the peer's certificate and its UUID test: a
  // server issues no ticket and takes none. Clients never resume anyway.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);

  SSL_CTX_set_alpn_select_cb(ctx, sslCbSelectAlpn, nullptr);
  // Early data travels only on a resumed session, so with tickets off a server accepts none.
  // Whoever allows resumption gets early data along with it.
  SSL_CTX_set_early_data_enabled(ctx, 1);
  SSL_CTX_set_info_callback(ctx, sslCbInfo);
  SSL_CTX_set_keylog_callback(ctx, sslCbKeylogLogLine);

  // The certificate has to come before the key: SSL_CTX_use_PrivateKey then checks the key against
  // it and reports a mismatch, whereas in the other order the library would drop the key that does
  // not fit.
  if (!setCtxVerify(ctx) || !useCertificateChainFile(ctx) || !usePrivateKeyFile(ctx)) return nullptr;
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);

  auto exData = std::make_unique<SslContextExData>();
  // The slot keeps the address of the heap object, which stays the same when the returned
  // unique_ptr is moved.
  SSL_CTX_set_ex_data(ctx, kSslContextExDataIndex, exData.get());
  // A bare pointer that takes no reference: the provider has to outlive the handshakes on this
  // context. It is null when no provider was set, and the verify callback then skips its rescue
  // step.
  SSL_CTX_set_ex_data(ctx, kSslContextPkeyProviderExDataIndex, pkeyProvider.get());
  exData->verifyUuidCb = verifyUuidCb;
  // Ownership passes to the wrapper as the last step. Until then the local pointer frees the
  // context on each early return, and nothing after this line can fail.
  exData->context = context.release();
  return exData;
}

bool SslContextBuilder::setCtxVerify(SSL_CTX* context) {
  if (!verifyCert) {
    if (!expectedHostName.empty()) {
      _stub_log(kTagTransport, kLogWarn, "%s(%d): Expected host name %s is not checked: certificate verification is off.", __func__, __LINE__, expectedHostName.c_str());
    }
    // No callback is installed here, so the UUID test and the provider are out of play as well and
    // verificationFailed is not written.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return true;
  }
  return loadVerifyLocation(context) && applyExpectedHostName(context);
}

// Only stores the expectation in the context's verify parameters. The comparison comes during the
// handshake, where a mismatch reaches sslCbVerifyFilter as one of the two name errors that the
// provider may not overrule.
bool SslContextBuilder::applyExpectedHostName(SSL_CTX* context) {
  if (expectedHostName.empty()) return true;
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  // An address is compared with the certificate's IP entries, anything else
  // as a DNS name.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, expectedHostName.c_str())) return true;
  // The failed attempt to parse an address may leave an entry in this thread's error queue, where
  // a later SSL_get_error could take it for a failure of its own call.
  ERR_clear_error();
  if (X509_VERIFY_PARAM_set1_host(param, expectedHostName.data(), expectedHostName.size())) return true;
  _stub_log(kTagTransport, kLogError, "%s(%d): Failed to set the expected host name: %s", __func__, __LINE__, expectedHostName.c_str());
  return false;
}

bool SslContextBuilder::loadVerifyLocation(SSL_CTX* context) {
  // The directory is added to the default paths, and a failure is only warned about. Certificates
  // in it are looked up by subject hash when a chain is checked, so the files need hashed names.
  if (!SSL_CTX_load_verify_locations(context, nullptr, kSystemCaDirectory)) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Failed to set the root CA directory path to: %s", __func__, __LINE__, kSystemCaDirectory);
  }
  std::error_code error;
  // The error_code overload makes is_directory answer false instead of throwing, and the step is
  // then skipped. A custom directory adds to the CAs above and does not replace them.
  if (!verifyLocation.empty() && std::filesystem::is_directory(verifyLocation, error) &&
      !SSL_CTX_load_verify_locations(context, nullptr, verifyLocation.c_str())) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to set custom CA path: %s", __func__, __LINE__, verifyLocation.c_str());
    return false;
  }
  // The second flag matters on a server: a client that sends no certificate is refused. Without it
  // such a client would get through, since the callback runs only when there is a certificate to
  // judge.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, sslCbVerifyFilter);
  return true;
}

bool SslContextBuilder::useCertificateChainFile(SSL_CTX* context) {
  if (certLocation.empty()) {
    _stub_log(kTagTransport, kLogDebug, "Certificate location not set.");
    return true;
  }
  if (!pkeyProvider) {
    _stub_log(kTagTransport, kLogError, "%s(%d): No key provider to read the certificate from: %s", __func__, __LINE__, certLocation.c_str());
    return false;
  }
  // Installs this single certificate and adds no intermediates, so the peer must be able to build
  // the rest of the chain itself. The context takes its own reference, and the local one is
  // released on return.
  bssl::UniquePtr<X509> certificate(pkeyProvider->exportCertificate(certLocation));
  if (!certificate) {
    _stub_log(kTagTransport, kLogInfo, "%s(%d): No certificate found. Alias/path: %s", __func__, __LINE__, certLocation.c_str());
    return false;
  }
  if (!SSL_CTX_use_certificate(context, certificate.get())) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to use certificate from: %s", __func__, __LINE__, certLocation.c_str());
    return false;
  }
  _stub_log(kTagTransport, kLogDebug, "Certificate found. Alias/path: %s", certLocation.c_str());
  return true;
}

bool SslContextBuilder::usePrivateKeyFile(SSL_CTX* context) {
  if (privateKeyLocation.empty()) {
    _stub_log(kTagTransport, kLogDebug, "Private key location not set.");
    return true;
  }
  if (!pkeyProvider) {
    _stub_log(kTagTransport, kLogError, "%s(%d): No key provider to read the private key from: %s", __func__, __LINE__, privateKeyLocation.c_str());
    return false;
  }
  bssl::UniquePtr<EVP_PKEY> key(pkeyProvider->exportPKey(privateKeyLocation, std::string()));
  if (!key) {
    _stub_log(kTagTransport, kLogInfo, "%s(%d): No private key found. Alias/path: %s", __func__, __LINE__, privateKeyLocation.c_str());
    return true;
  }
  // Fails also when the key does not belong to the certificate installed just before.
  if (!SSL_CTX_use_PrivateKey(context, key.get())) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to use private key from: %s", __func__, __LINE__, privateKeyLocation.c_str());
    return false;
  }
  _stub_log(kTagTransport, kLogDebug, "Private key found. Alias/path: %s", privateKeyLocation.c_str());
  return true;
}

}  // namespace velto::remote
