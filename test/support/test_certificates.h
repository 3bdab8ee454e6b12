// Certificates made at run time for TLS handshake tests: a small PKI (root
// CA -> intermediate CA -> leaves), leaves with any common name, expired or
// not-yet-valid leaves, and untrusted ones (issued by another TestPki).
//
//   velto::test::TestPki pki;
//   auto server = pki.issueLeaf("device;UUID=0a1b-22;");
//   auto files = server.writeFiles(dir, "server");   // dir/server.crt, dir/server.key
//   std::string caDir = pki.writeTrustDirectory(dir + "/ca");
//
// Keys are ECDSA P-256, signatures SHA-256. A peer that gets only the leaf
// (no intermediates on the wire) reaches the root through the trust
// directory, which holds both CA certificates under their subject-hash names.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <vector>

namespace velto::test {

enum class Validity {
  kValid,        // from an hour ago to a year from now
  kExpired,      // ended a day ago
  kNotYetValid,  // begins in a day
};

struct CertificateFiles {
  std::string certPath;  // PEM certificate
  std::string keyPath;   // PEM private key, unencrypted PKCS#8
};

struct TestCertificate {
  bssl::UniquePtr<X509> cert;
  bssl::UniquePtr<EVP_PKEY> key;

  std::string certPem() const;
  std::string keyPem() const;
  // Writes "<dir>/<name>.crt" and "<dir>/<name>.key"; `dir` must exist.
  // Throws std::runtime_error when a write fails.
  CertificateFiles writeFiles(const std::string& dir, const std::string& name) const;
};

// The common name of a subject: nullopt leaves the common-name entry out,
// an empty string gives an entry with empty data.
using CommonName = std::optional<std::string>;

// A self-signed root CA, an intermediate CA signed by it, and leaves signed
// by the intermediate. Every instance has its own keys, so the leaves of one
// instance are untrusted for a peer that trusts another.
class TestPki {
 public:
  explicit TestPki(const std::string& rootName = "Velto Test Root CA",
                   const std::string& intermediateName = "Velto Test Intermediate CA");

  const TestCertificate& root() const { return root_; }
  const TestCertificate& intermediate() const { return intermediate_; }

  // A leaf (not a CA) signed by the intermediate. `altNames` become its
  // subject alternative names, each as "DNS:<name>" or "IP:<address>".
  TestCertificate issueLeaf(const CommonName& commonName, Validity validity = Validity::kValid,
                            const std::vector<std::string>& altNames = {}) const;
  // A leaf signed by the root directly (a chain of two).
  TestCertificate issueLeafFromRoot(const CommonName& commonName, Validity validity = Validity::kValid) const;

  // Creates `dir` if needed and writes root and intermediate into it as
  // "<subject hash>.0", the form a TLS library's CA directory lookup reads.
  // Returns `dir`. Throws std::runtime_error when a write fails.
  std::string writeTrustDirectory(const std::string& dir) const;

 private:
  TestCertificate root_;
  TestCertificate intermediate_;
};

// A self-signed leaf certificate that no TestPki trusts.
TestCertificate makeSelfSigned(const CommonName& commonName, Validity validity = Validity::kValid);

}  // namespace velto::test
