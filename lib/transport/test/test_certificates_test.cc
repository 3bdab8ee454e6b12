/*
 * Checks the test PKI helpers against the crypto library itself. Leaves are issued by a TestPki,
 * verified through a store that looks up issuers in a written trust directory, inspected for their
 * common name, and read back from PEM files. Whatever is written goes below the fixture's
 * temporary directory.
 */
#include "test_certificates.h"
#include "scoped_tmp_dir.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <cstdio>

namespace velto::test {
namespace {

class TestCertificatesTest : public ::testing::Test {
 protected:
  // Verifies `leaf` against a store that reads `pki`'s trust directory.
  int verify(const TestPki& pki, X509* leaf) {
    const std::string caDir = pki.writeTrustDirectory((dir_.path() / "ca").string());
    bssl::UniquePtr<X509_STORE> store(X509_STORE_new());
    // Passed as the directory argument, not the file one, so issuers are looked up by hashed file
    // name during verification.
    EXPECT_TRUE(X509_STORE_load_locations(store.get(), nullptr, caDir.c_str()));
    bssl::UniquePtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    // The null last argument offers no extra certificates, so an intermediate must be found in the
    // trust directory too.
    EXPECT_TRUE(X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr));
    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    return X509_STORE_CTX_get_error(ctx.get());
  }

  ScopedTmpDir dir_;
};

TEST_F(TestCertificatesTest, ChainsVerifyThroughTheTrustDirectory) {
  TestPki pki;
  // The temporary certificate lives until the end of the full expression, so the raw pointer stays
  // valid throughout verify().
  EXPECT_EQ(verify(pki, pki.issueLeaf("UUID=0a1b;").cert.get()), X509_V_OK);
  EXPECT_EQ(verify(pki, pki.issueLeafFromRoot("leaf").cert.get()), X509_V_OK);
}

TEST_F(TestCertificatesTest, BadLeavesFailVerification) {
  TestPki pki;
  TestPki other("Other Root", "Other Intermediate");
  // The exact codes show that the dates caused the refusal; the two untrusted leaves below need
  // only fail.
  EXPECT_EQ(verify(pki, pki.issueLeaf("x", Validity::kExpired).cert.get()), X509_V_ERR_CERT_HAS_EXPIRED);
  EXPECT_EQ(verify(pki, pki.issueLeaf("x", Validity::kNotYetValid).cert.get()), X509_V_ERR_CERT_NOT_YET_VALID);
  EXPECT_NE(verify(pki, other.issueLeaf("x").cert.get()), X509_V_OK);
  EXPECT_NE(verify(pki, makeSelfSigned("x").cert.get()), X509_V_OK);
}

TEST_F(TestCertificatesTest, CommonNameIsPresentEmptyOrAbsent) {
  TestPki pki;
  struct Case {
    CommonName name;
    int expectedEntries;
  } cases[] = {{std::string("device;UUID=ff-01;x"), 1}, {std::string(), 1}, {std::nullopt, 0}};
  for (const Case& c : cases) {
    TestCertificate leaf = pki.issueLeaf(c.name);
    X509_NAME* subject = X509_get_subject_name(leaf.cert.get());
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    // The lookup gives a negative index when there is no entry, so an empty name (entry of length
    // 0) is told apart from an absent one.
    EXPECT_EQ(index >= 0 ? 1 : 0, c.expectedEntries);
    if (index < 0) continue;
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)),
              *c.name);
  }
}

TEST_F(TestCertificatesTest, FilesRoundTripAsPem) {
  TestPki pki;
  TestCertificate leaf = pki.issueLeaf("server");
  CertificateFiles files = leaf.writeFiles(dir_.path().string(), "server");

  std::FILE* certFile = std::fopen(files.certPath.c_str(), "r");
  ASSERT_NE(certFile, nullptr);
  bssl::UniquePtr<X509> cert(PEM_read_X509(certFile, nullptr, nullptr, nullptr));
  std::fclose(certFile);
  std::FILE* keyFile = std::fopen(files.keyPath.c_str(), "r");
  ASSERT_NE(keyFile, nullptr);
  bssl::UniquePtr<EVP_PKEY> key(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
  std::fclose(keyFile);

  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_cmp(cert.get(), leaf.cert.get()), 0);
  // Shows that the two files belong together: the key read back matches the certificate's public
  // key.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

}  // namespace
}  // namespace velto::test
