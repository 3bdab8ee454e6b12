/*
 * Builds X.509 certificates in memory and turns them into PEM text or files. The public entry
 * points lead to makeCertificate, which makes a new key, fills in names, dates and extensions, and
 * signs last with the issuer's key or its own. TestPki makes its root first, then an intermediate
 * signed by it, and keeps both to sign leaves later. Steps wrapped in check throw
 * std::runtime_error on failure.
 */
#include "test_certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ec_key.h>
#include <openssl/nid.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace velto::test {
namespace {

constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

bssl::UniquePtr<EVP_PKEY> makeKey() {
  bssl::UniquePtr<EC_KEY> ec(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
  check(ec && EC_KEY_generate_key(ec.get()), "EC key generation");
  bssl::UniquePtr<EVP_PKEY> key(EVP_PKEY_new());
  // The EVP_PKEY takes over the EC key, so the smart pointer has to let go of it; otherwise both
  // would free it.
  check(key && EVP_PKEY_assign_EC_KEY(key.get(), ec.release()), "EVP_PKEY");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context names issuer and subject because the key identifier extensions are computed from
  // those certificates, not from the text in `value`.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext adds a copy at the end of the list, so `ext` is still freed here.
  check(ext && X509_add_ext(cert, ext.get(), -1), "extension");
}

// Signs with `issuerKey`; a null `issuer` makes the certificate self-signed.
TestCertificate makeCertificate(const CommonName& commonName, Validity validity, bool isCa,
                                const TestCertificate* issuer, const std::vector<std::string>& altNames = {}) {
  TestCertificate out;
  out.key = makeKey();
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  check(cert && X509_set_version(cert, X509_VERSION_3), "X509_new");

  uint8_t serialBytes[16];
  RAND_bytes(serialBytes, sizeof serialBytes);
  // A first byte of 0xff becomes 0x7f, which also keeps the DER integer within 16 bytes, with no
  // leading zero byte.
  serialBytes[0] &= 0x7f;  // positive
  bssl::UniquePtr<BIGNUM> serialBn(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  check(serialBn && BN_to_ASN1_INTEGER(serialBn.get(), X509_get_serialNumber(cert)), "serial");

  // Both limits are seconds relative to now. An expired certificate runs from -2592000 (30 days
  // ago) to -86400 (one day ago), so its start still lies before its end and only the end fails a
  // date check.
  long notBefore = -kHour;
  long notAfter = 365 * kDay;
  if (validity == Validity::kExpired) {
    notBefore = -30 * kDay;
    notAfter = -kDay;
  } else if (validity == Validity::kNotYetValid) {
    notBefore = kDay;
    notAfter = 30 * kDay;
  }
  check(X509_gmtime_adj(X509_getm_notBefore(cert), notBefore) &&
            X509_gmtime_adj(X509_getm_notAfter(cert), notAfter),
        "validity");

  X509_NAME* subject = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const uint8_t*>("Velto Test"), -1, -1, 0),
        "organisation");
  if (commonName) {
    // A plain string type skips the library's size table, which would refuse an empty name.
    check(X509_NAME_add_entry_by_txt(subject, "CN", V_ASN1_UTF8STRING,
                                     reinterpret_cast<const uint8_t*>(commonName->data()),
                                     static_cast<int>(commonName->size()), -1, 0),
          "common name");
  }
  // Without an issuer the certificate stands in for its own. The subject must be complete by now,
  // because its name is copied into the issuer field next, and a later entry would leave the two
  // names different.
  X509* issuerCert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* issuerKey = issuer ? issuer->key.get() : out.key.get();
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) &&
            X509_set_pubkey(cert, out.key.get()),
        "issuer/public key");

  if (isCa) {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (!altNames.empty()) {
    std::string list;
    // The separator is left out while the list is still empty: "DNS:a" and "DNS:b" give
    // "DNS:a,DNS:b".
    for (const std::string& name : altNames) list += (list.empty() ? "" : ",") + name;
    addExtension(cert, issuerCert, NID_subject_alt_name, list.c_str());
  }
  // The identifier is a hash of the subject's public key, so the key has to be set before this.
  // Certificates made here as issuers carry one too, which the "keyid:always" below needs to find
  // in the issuer.
  addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) addExtension(cert, issuerCert, NID_authority_key_identifier, "keyid:always");

  // The signature covers names, dates, key and extensions, so a change after this point would
  // invalidate it.
  check(X509_sign(cert, issuerKey, EVP_sha256()), "signature");
  return out;
}

template <typename WriteFn>
std::string toPem(WriteFn write) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()), "PEM encoding");
  const uint8_t* data = nullptr;
  size_t length = 0;
  BIO_mem_contents(bio.get(), &data, &length);
  // The memory belongs to the BIO and goes away with it, so the text is copied out before
  // returning.
  return std::string(reinterpret_cast<const char*>(data), length);
}

void writeFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "open for writing");
  bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that the file is closed even after a short write, and an error while
  // flushing the last bytes counts as a failure.
  ok = std::fclose(file) == 0 && ok;
  check(ok, "write");
}

}  // namespace

std::string TestCertificate::certPem() const {
  return toPem([this](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()); });
}

std::string TestCertificate::keyPem() const {
  return toPem([this](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

CertificateFiles TestCertificate::writeFiles(const std::string& dir, const std::string& name) const {
  CertificateFiles files{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  writeFile(files.certPath, certPem());
  writeFile(files.keyPath, keyPem());
  return files;
}

// The intermediate is signed with root_, so root_ must stay declared before intermediate_: members
// are initialised in declaration order, not in the order written here.
TestPki::TestPki(const std::string& rootName, const std::string& intermediateName)
    : root_(makeCertificate(rootName, Validity::kValid, true, nullptr)),
      intermediate_(makeCertificate(intermediateName, Validity::kValid, true, &root_)) {}

TestCertificate TestPki::issueLeaf(const CommonName& commonName, Validity validity,
                                   const std::vector<std::string>& altNames) const {
  return makeCertificate(commonName, validity, false, &intermediate_, altNames);
}

TestCertificate TestPki::issueLeafFromRoot(const CommonName& commonName, Validity validity) const {
  return makeCertificate(commonName, validity, false, &root_);
}

std::string TestPki::writeTrustDirectory(const std::string& dir) const {
  std::filesystem::create_directories(dir);
  for (const TestCertificate* ca : {&root_, &intermediate_}) {
    char name[32];
    // A subject hash of 0x1a2b gives "00001a2b.0". Root and intermediate need different names, as
    // equal subjects would share one file name and the second write would replace the first.
    std::snprintf(name, sizeof name, "%08lx.0", X509_NAME_hash(X509_get_subject_name(ca->cert.get())));
    writeFile(dir + "/" + name, ca->certPem());
  }
  return dir;
}

TestCertificate makeSelfSigned(const CommonName& commonName, Validity validity) {
  return makeCertificate(commonName, validity, false, nullptr);
}

}  // namespace velto::test
