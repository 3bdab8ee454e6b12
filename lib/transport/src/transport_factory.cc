/*
 * Finds the host's certificate and key, puts them into a TLS builder and wraps that in a QUIC
 * host; for a client it only passes the arguments on. The public methods are thin: they hand the
 * shared directories to the helpers in transport_factory_internal, which do the work. For a host,
 * control runs from the path search through the check for empty paths to the builder, then to the
 * engine factory that takes the builder over. Nothing is cached between calls, so files and
 * environment are looked at anew each time.
 */
#include "transport_factory.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "filesystem_pkey_provider.h"
#include "log.h"
#include "quic_transport_client.h"
#include "quic_transport_host.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;

// An unset variable reads as the empty string.
std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// A check that fails with an error counts as a missing file.
bool fileExists(const fs::path& path) {
  // The overload with an error code reports a failed lookup here instead of throwing, so the
  // search can go on to the next directory.
  std::error_code error;
  const bool exists = fs::exists(path, error);
  if (error) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Can't check for %s: %s", __func__, __LINE__, path.c_str(),
              error.message().c_str());
    return false;
  }
  return exists;
}

// Ignores the locale and leaves bytes outside A to Z alone: 'F' becomes 'f', while '-' and '7'
// stay as they are.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace transport_factory_internal {

Directories sharedConfigDirectories() { return Directories(kTallwickSharedConfigPaths.begin(), kTallwickSharedConfigPaths.end()); }

CryptoPaths readKeyPairPathsIn(const Directories& directories) {
  for (const std::string& directory : directories) {
    const fs::path certPath = fs::path(directory) / kDefaultCertFilename;
    const fs::path pkeyPath = fs::path(directory) / kDefaultPKeyFilename;
    // Both files must come from the same directory. A certificate without its key moves the search
    // on, so a pair is never mixed from two directories.
    if (!fileExists(certPath) || !fileExists(pkeyPath)) continue;
    _stub_log(kTagTransport, kLogDebug, "%s %s(%d): Using certificate pair found at: %s", __FILE__,
              "readKeyPairPathsInSharedConfig", __LINE__, directory.c_str());
    return {certPath.string(), pkeyPath.string()};
  }
  return {};
}

CryptoPaths readCryptoPathsIn(const Directories& directories) {
  CryptoPaths paths = readKeyPairPathsIn(directories);
  if (!paths.certPath.empty() && !paths.pkeyPath.empty()) return paths;
  // Both values come from the environment even when only one is set; the unset one stays empty,
  // which createHostIn refuses.
  return {getEnv("VX_TRANSPORT_CERT_PATH"), getEnv("VX_TRANSPORT_PKEY_PATH")};
}

std::string caDirectoryBeside(const std::string& certPath) {
  // For "/usr/share/tallwick/server.crt" this gives "/usr/share/tallwick/ca-certs".
  return (fs::path(certPath).parent_path() / kRootCaDirName).string();
}

bool verifyUuid(const std::set<std::string>& allowed, const std::string& uuid) {
  // Refused even if the allowed set itself holds an empty string, which would otherwise match.
  if (uuid.empty()) return false;
  // The set orders its strings with regard to case, so a lookup of "AB" would miss a stored "ab";
  // hence the comparison entry by entry.
  for (const std::string& candidate : allowed) {
    if (equalsIgnoringAsciiCase(candidate, uuid)) return true;
  }
  return false;
}

void configureHostSslContext(SslContextBuilder& builder, const CryptoPaths& paths, bool verifyClientCertificate,
                             const std::set<std::string>& allowedClientUuids,
                             std::shared_ptr<PKeyProvider> provider) {
  builder.setVerifyCert(verifyClientCertificate)
      .setVerifyLocation(caDirectoryBeside(paths.certPath))
      .setPrivateKeyLocation(paths.pkeyPath)
      .setCertLocation(paths.certPath)
      .setPKeyProvider(std::move(provider));
  if (!verifyClientCertificate) return;
  // The callback owns its copy of the set, because the builder can outlive the set that the caller
  // passed by reference.
  builder.setVerifyUuidCb(
      [allowed = allowedClientUuids](const std::string& uuid) { return verifyUuid(allowed, uuid); });
}

std::unique_ptr<QuicEngineFactory> makeEngineFactory(std::shared_ptr<SslContextBuilder>&& builder) {
  return std::make_unique<QuicEngineFactory>(std::move(builder));
}

std::unique_ptr<TransportHost> createHostIn(const Directories& directories, std::weak_ptr<HostMetrics> metrics,
                                            bool verifyClientCertificate,
                                            const std::set<std::string>& allowedClientUuids,
                                            const EngineFactoryMaker& makeFactory) {
  std::shared_ptr<PKeyProvider> provider = TransportFactory::createCryptoProvider();
  auto builder = std::make_shared<SslContextBuilder>();
  const CryptoPaths paths = readCryptoPathsIn(directories);
  // One missing path is enough to give up, before any engine factory is made. Only emptiness is
  // tested: a path from the environment that names no existing file gets past this check.
  if (paths.certPath.empty() || paths.pkeyPath.empty()) {
    _stub_log(kTagTransport, kLogError, "%s(%d) TLS components not configured. Cert path: \"%s\" PKey path: \"%s\"",
              "createHost", __LINE__, paths.certPath.c_str(), paths.pkeyPath.c_str());
    return nullptr;
  }
  // Must come before the builder is moved into makeFactory below; from then on this function no
  // longer holds it.
  configureHostSslContext(*builder, paths, verifyClientCertificate, allowedClientUuids, std::move(provider));
  return std::make_unique<QuicTransportHost>(makeFactory(std::move(builder)), std::move(metrics));
}

}  // namespace transport_factory_internal

std::unique_ptr<TransportClient> TransportFactory::createClient(std::weak_ptr<ClientMetrics> metrics,
                                                                std::shared_ptr<SslContextBuilder> sslContextBuilder) {
  return std::make_unique<QuicTransportClient>(std::move(metrics), std::move(sslContextBuilder));
}

std::unique_ptr<TransportHost> TransportFactory::createHost(std::weak_ptr<HostMetrics> metrics,
                                                            bool verifyClientCertificate,
                                                            std::set<std::string> allowedClientUuids) {
  return transport_factory_internal::createHostIn(transport_factory_internal::sharedConfigDirectories(),
                                                  std::move(metrics), verifyClientCertificate, allowedClientUuids);
}

CryptoPaths TransportFactory::readCryptoPaths() {
  return transport_factory_internal::readCryptoPathsIn(transport_factory_internal::sharedConfigDirectories());
}

CryptoPaths TransportFactory::readKeyPairPathsInSharedConfig() {
  return transport_factory_internal::readKeyPairPathsIn(transport_factory_internal::sharedConfigDirectories());
}

std::shared_ptr<PKeyProvider> TransportFactory::createCryptoProvider() {
  return std::make_shared<FilesystemPKeyProvider>();
}

}  // namespace velto::remote
