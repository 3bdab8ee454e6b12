// Source of a transport's own certificate and private key, and the last word
// on a peer certificate that chain verification rejected. A location is an
// alias or a path, as the provider understands it.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "export.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT PKeyProvider {
 public:
  virtual ~PKeyProvider() = default;

  // Stores `key` with its certificate chain under a location. True on success.
  virtual bool importPKey(const std::string& location, const std::string& secret, EVP_PKEY* key,
                          std::vector<X509*> chain) = 0;
  // A new key object owned by the caller, or null if there is none.
  virtual EVP_PKEY* exportPKey(const std::string& location, const std::string& secret) = 0;
  // Stores `certificate` under a location. True on success.
  virtual bool importCertificate(const std::string& location, X509* certificate) = 0;
  // A new certificate object owned by the caller, or null if there is none.
  virtual X509* exportCertificate(const std::string& location) = 0;
  // True accepts a peer certificate that chain verification rejected.
  virtual bool verifyCertificate(X509* certificate) = 0;
  // Replaces the chain stored under a location. True on success.
  virtual bool updateCertificate(const std::string& location, const std::vector<X509*>& chain) = 0;
};

}  // namespace velto::remote
