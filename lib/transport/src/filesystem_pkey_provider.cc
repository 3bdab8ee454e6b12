#include "filesystem_pkey_provider.h"

#include <openssl/pem.h>

#include <cstdio>

#include "file_closer.h"

namespace velto::remote {
namespace {

// Without a callback a PEM reader may ask for a pass phrase on the terminal;
// a library must never do that, so encrypted keys are simply not readable.
int refusePassphrase(char*, int, int, void*) { return 0; }

}  // namespace

bool FilesystemPKeyProvider::importPKey(const std::string&, const std::string&, EVP_PKEY*, std::vector<X509*>) {
  return false;
}

bool FilesystemPKeyProvider::importCertificate(const std::string&, X509*) { return false; }

bool FilesystemPKeyProvider::verifyCertificate(X509*) { return false; }

bool FilesystemPKeyProvider::updateCertificate(const std::string&, const std::vector<X509*>&) { return false; }

// "e": a key file stays out of the programs that the application starts.
EVP_PKEY* FilesystemPKeyProvider::exportPKey(const std::string& location, const std::string&) {
  File file(std::fopen(location.c_str(), "re"));
  if (!file) return nullptr;
  return PEM_read_PrivateKey(file.get(), nullptr, refusePassphrase, nullptr);
}

X509* FilesystemPKeyProvider::exportCertificate(const std::string& location) {
  File file(std::fopen(location.c_str(), "re"));
  if (!file) return nullptr;
  return PEM_read_X509(file.get(), nullptr, refusePassphrase, nullptr);
}

}  // namespace velto::remote
