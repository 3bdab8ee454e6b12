// Key provider that reads the first PEM key or certificate of a file (opened
// close-on-exec); it stores nothing and rescues no rejected certificate.
// Stateless, so any thread may use it.
#pragma once

#include "export.h"
#include "pkey_provider.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT FilesystemPKeyProvider : public PKeyProvider {
 public:
  // Do nothing and return false.
  bool importPKey(const std::string& location, const std::string& secret, EVP_PKEY* key,
                  std::vector<X509*> chain) override;
  bool importCertificate(const std::string& location, X509* certificate) override;
  bool verifyCertificate(X509* certificate) override;
  bool updateCertificate(const std::string& location, const std::vector<X509*>& chain) override;

  // The first private key in the PEM file at `location`; null when the file
  // cannot be read or holds none. An encrypted key is refused, never
  // prompted for. `secret` is not used.
  EVP_PKEY* exportPKey(const std::string& location, const std::string& secret) override;
  // The first X.509 certificate in the PEM file at `location`, or null.
  X509* exportCertificate(const std::string& location) override;
};

}  // namespace velto::remote
