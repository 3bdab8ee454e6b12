// TLS 1.3 configuration of one transport and the factory of its contexts.
// The builder is filled in once and then built, possibly many times, each
// build giving an independent context that reflects the builder's fields at
// that moment.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "export.h"
#include "pkey_provider.h"

namespace velto::remote {

using VerifyUuidCallback = std::function<bool(const std::string&)>;

// Owner of one built context and the verification state that the context's
// callbacks leave behind for the engine that uses it.
struct VELTO_REMOTE_EXPORT SslContextExData {
  SslContextExData() = default;
  ~SslContextExData();
  SslContextExData(const SslContextExData&) = delete;
  SslContextExData& operator=(const SslContextExData&) = delete;

  SSL_CTX* context = nullptr;  // owned
  // Whether the last peer certificate that reached the chain decision was
  // refused; read when a connection is dropped.
  std::atomic<bool> verificationFailed{false};
  VerifyUuidCallback verifyUuidCb;  // copy of the builder's, taken at build
};

class VELTO_REMOTE_EXPORT SslContextBuilder {
 public:
  SslContextBuilder() = default;

  // Verify the peer's certificate (a server then requires one).
  SslContextBuilder& setVerifyCert(bool verify);
  // Location of the own certificate, given to the key provider; empty: none.
  SslContextBuilder& setCertLocation(const std::string& location);
  // Location of the own private key, given to the key provider; empty: none.
  SslContextBuilder& setPrivateKeyLocation(const std::string& location);
  // Extra directory of trusted CA certificates, used when it is a directory.
  SslContextBuilder& setVerifyLocation(const std::string& location);
  // Source of certificate and key, and fallback verifier. It must outlive
  // every context built from this builder: contexts keep its raw pointer.
  SslContextBuilder& setPKeyProvider(std::shared_ptr<PKeyProvider> provider);
  // Judges the UUID named in the peer's leaf certificate; empty: no UUID test.
  SslContextBuilder& setVerifyUuidCb(const VerifyUuidCallback& callback);
  // A host name or IP address that the peer's leaf certificate must name
  // (its DNS or IP subject alternative names, BoringSSL's host and address
  // checks); a mismatch is never rescued by the key provider. Checked only
  // while the peer is verified. Empty (the default): no name is compared.
  SslContextBuilder& setExpectedHostName(const std::string& nameOrAddress);

  // A new, fully configured context, or null after one log line.
  std::unique_ptr<SslContextExData> build();

 private:
  bool setCtxVerify(SSL_CTX* context);
  bool loadVerifyLocation(SSL_CTX* context);
  bool useCertificateChainFile(SSL_CTX* context);
  bool usePrivateKeyFile(SSL_CTX* context);
  bool applyExpectedHostName(SSL_CTX* context);

  bool verifyCert = false;
  std::string certLocation;
  std::string privateKeyLocation;
  std::string verifyLocation;
  VerifyUuidCallback verifyUuidCb;
  std::shared_ptr<PKeyProvider> pkeyProvider;
  std::string expectedHostName;
};

}  // namespace velto::remote
