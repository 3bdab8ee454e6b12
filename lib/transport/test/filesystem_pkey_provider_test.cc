/*
 * Writes small PEM files into a temporary directory and checks what FilesystemPKeyProvider reads
 * back from them by path. Certificates and keys come from a test PKI, so each exported object can
 * be compared with the one that was written. The remaining cases expect null or false: unusable
 * locations, an encrypted key, and the import, verify and update calls.
 */
#include "filesystem_pkey_provider.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <fstream>

#include "scoped_tmp_dir.h"
#include "test_certificates.h"

namespace velto::remote {
namespace {

class FilesystemPKeyProviderTest : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = (dir.path() / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller hands the path to the provider.
    std::ofstream(path) << text;
    return path;
  }

  test::ScopedTmpDir dir;
  // Must stay above the two leaves: members are initialised in declaration order, and both are
  // issued from it.
  test::TestPki pki;
  const test::TestCertificate first = pki.issueLeaf("first");
  const test::TestCertificate second = pki.issueLeaf("second");
  FilesystemPKeyProvider provider;
};

TEST_F(FilesystemPKeyProviderTest, ExportsTheFirstPemObjectOfAFile) {
  // Certificate and key in one file, each preceded by another of its kind.
  const std::string both = write("both.pem", first.certPem() + first.keyPem() + second.certPem() + second.keyPem());
  bssl::UniquePtr<X509> cert(provider.exportCertificate(both));
  // The key lies behind a certificate in the file, so the export has to pass over a PEM object of
  // another type.
  bssl::UniquePtr<EVP_PKEY> key(provider.exportPKey(both, "ignored"));
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_cmp(cert.get(), first.cert.get()), 0);
  // Equality is 1 here, whereas X509_cmp reports it as 0.
  EXPECT_EQ(EVP_PKEY_cmp(key.get(), first.key.get()), 1);
}

TEST_F(FilesystemPKeyProviderTest, NothingToExport) {
  const std::string locations[] = {
      (dir.path() / "missing.pem").string(),
      write("empty.pem", ""),
      write("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"),
      dir.path().string(),
      "",
  };
  for (const std::string& location : locations) {
    SCOPED_TRACE(location);
    EXPECT_EQ(bssl::UniquePtr<X509>(provider.exportCertificate(location)), nullptr);
    EXPECT_EQ(bssl::UniquePtr<EVP_PKEY>(provider.exportPKey(location, "")), nullptr);
  }
  // Each file holds only the other kind.
  EXPECT_EQ(bssl::UniquePtr<X509>(provider.exportCertificate(write("key.pem", first.keyPem()))), nullptr);
  EXPECT_EQ(bssl::UniquePtr<EVP_PKEY>(provider.exportPKey(write("cert.pem", first.certPem()), "")), nullptr);
}

TEST_F(FilesystemPKeyProviderTest, EncryptedKeyIsRefusedWithoutAsking) {
  bssl::UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
  static const char kPassphrase[] = "secret";
  // sizeof counts the terminating NUL, so 7 - 1 passes the 6 characters alone.
  ASSERT_TRUE(PEM_write_bio_PKCS8PrivateKey(bio.get(), first.key.get(), EVP_aes_128_cbc(), const_cast<char*>(kPassphrase),
                                            sizeof kPassphrase - 1, nullptr, nullptr));
  const uint8_t* data = nullptr;
  size_t length = 0;
  // The pointer refers to memory the BIO still owns; the string built below copies it.
  BIO_mem_contents(bio.get(), &data, &length);
  const std::string path = write("encrypted.pem", std::string(reinterpret_cast<const char*>(data), length));
  // The pass phrase handed over as the second argument is not used either.
  EXPECT_EQ(bssl::UniquePtr<EVP_PKEY>(provider.exportPKey(path, kPassphrase)), nullptr);
}

TEST_F(FilesystemPKeyProviderTest, StoresNothingAndRescuesNothing) {
  std::vector<X509*> chain = {first.cert.get()};
  EXPECT_FALSE(provider.importPKey("a", "", first.key.get(), chain));
  EXPECT_FALSE(provider.importCertificate("a", first.cert.get()));
  EXPECT_FALSE(provider.verifyCertificate(first.cert.get()));
  EXPECT_FALSE(provider.updateCertificate("a", chain));
}

}  // namespace
}  // namespace velto::remote
