// Builds the two endpoints for the facade. The client's TLS configuration
// is the application's own. The host's certificate and key are found in the
// shared configuration directories, else through the environment; its TLS
// configuration, with the client-UUID check when it verifies its clients,
// is set up here.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_metrics.h"
#include "host_metrics.h"
#include "pkey_provider.h"
#include "quic/quic_engine_factory.h"
#include "quic/ssl_context_builder.h"
#include "transport_client.h"
#include "transport_host.h"

namespace velto::remote {

struct CryptoPaths {
  std::string certPath;  // host certificate, PEM
  std::string pkeyPath;  // host private key, PEM
};

// Searched in this order.
inline constexpr std::array<const char*, 2> kTallwickSharedConfigPaths = {"/usr/local/share/tallwick",
                                                                           "/usr/share/tallwick"};
inline constexpr char kDefaultCertFilename[] = "server.crt";
inline constexpr char kDefaultPKeyFilename[] = "server.key";
// Beside the certificate: CA certificates that the host trusts for its clients.
inline constexpr char kRootCaDirName[] = "ca-certs";

class TransportFactory {
 public:
  TransportFactory() = delete;

  // A new client transport on the application's TLS configuration; never
  // empty. Nothing starts until its connect.
  static std::unique_ptr<TransportClient> createClient(std::weak_ptr<ClientMetrics> metrics,
                                                       std::shared_ptr<SslContextBuilder> sslContextBuilder);
  // A host transport, not started, whose TLS context is built from the pair
  // found by readCryptoPaths when it starts; empty, after an error line, when
  // no certificate or no key path was found. With `verifyClientCertificate`
  // only clients whose certificate names a UUID of `allowedClientUuids`
  // (without regard to case) are admitted.
  static std::unique_ptr<TransportHost> createHost(std::weak_ptr<HostMetrics> metrics, bool verifyClientCertificate,
                                                   std::set<std::string> allowedClientUuids);

  // The shared configuration pair if one directory holds both files, else
  // VX_TRANSPORT_CERT_PATH and VX_TRANSPORT_PKEY_PATH as they stand (empty
  // when unset). No file is checked beyond the directories' pairs.
  static CryptoPaths readCryptoPaths();
  // The pair of the first shared configuration directory that holds both
  // "server.crt" and "server.key"; empty paths when none does.
  static CryptoPaths readKeyPairPathsInSharedConfig();
  static std::shared_ptr<PKeyProvider> createCryptoProvider();
};

// The factory's steps with the directories to search given, so that they can
// be exercised without the system's directories; the factory passes
// kTallwickSharedConfigPaths.
namespace transport_factory_internal {

using Directories = std::vector<std::string>;

Directories sharedConfigDirectories();
CryptoPaths readKeyPairPathsIn(const Directories& directories);
CryptoPaths readCryptoPathsIn(const Directories& directories);
// "ca-certs" in the certificate's directory; relative for a bare file name.
std::string caDirectoryBeside(const std::string& certPath);
// True for a non-empty `uuid` that equals one of `allowed` when ASCII
// letters are compared without regard to case.
bool verifyUuid(const std::set<std::string>& allowed, const std::string& uuid);
// The host's TLS configuration for the paths found, in the order the
// builder's setters are applied: peer verification, CA directory, key,
// certificate, key provider, and the UUID check (bound to a copy of
// `allowedClientUuids`) only when verifying.
void configureHostSslContext(SslContextBuilder& builder, const CryptoPaths& paths, bool verifyClientCertificate,
                             const std::set<std::string>& allowedClientUuids,
                             std::shared_ptr<PKeyProvider> provider);

using EngineFactoryMaker = std::function<std::unique_ptr<QuicEngineFactory>(std::shared_ptr<SslContextBuilder>&&)>;
std::unique_ptr<QuicEngineFactory> makeEngineFactory(std::shared_ptr<SslContextBuilder>&& builder);
// createHost searching `directories`; the host's engines come from the
// factory that `makeFactory` makes from the configured builder.
std::unique_ptr<TransportHost> createHostIn(const Directories& directories, std::weak_ptr<HostMetrics> metrics,
                                            bool verifyClientCertificate,
                                            const std::set<std::string>& allowedClientUuids,
                                            const EngineFactoryMaker& makeFactory = makeEngineFactory);

}  // namespace transport_factory_internal
}  // namespace velto::remote
