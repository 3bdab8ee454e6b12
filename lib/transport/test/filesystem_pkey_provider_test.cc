#include "filesystem_pkey_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "file_closer.h"
#include "file_probes.h"
#include "hang_guard.h"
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

// A key must not stay open in a child that the application starts. The
// file is a FIFO, which holds the provider in its read until the test has
// looked at the provider's descriptor and written the PEM text.
TEST_F(FilesystemPKeyProviderTest, FilesAreOpenedCloseOnExec) {
  const struct Case {
    const char* name;
    std::string pem;
    std::function<bool(const std::string&)> read;
  } cases[] = {
      {"private key", first.keyPem(),
       [&](const std::string& p) { return bssl::UniquePtr<EVP_PKEY>(provider.exportPKey(p, "")) != nullptr; }},
      {"certificate", first.certPem(),
       [&](const std::string& p) { return bssl::UniquePtr<X509>(provider.exportCertificate(p)) != nullptr; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test writes through a second name of the FIFO, so that its own
    // descriptor is not taken for the provider's.
    const std::string fifo = (dir.path() / ("key" + std::to_string(n) + ".fifo")).string();
    const std::string writer = (dir.path() / ("writer" + std::to_string(n++))).string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::link(fifo.c_str(), writer.c_str()), 0);
    std::optional<int> flags;
    bool read = false;
    test::finishWithinHangGuard(c.name, [&] {
      std::thread reader([&] { read = c.read(fifo); });
      // Returns once the provider's open has met it; the descriptor appears
      // in this process a moment later.
      UniqueFd out(::open(writer.c_str(), O_WRONLY | O_CLOEXEC));
      const auto deadline = std::chrono::steady_clock::now() + test::kHangGuard / 2;
      while (out && !(flags = test::openFlagsOf(fifo)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      if (out) {
        EXPECT_EQ(::write(out.get(), c.pem.data(), c.pem.size()), static_cast<ssize_t>(c.pem.size()));
      }
      out.reset();
      reader.join();
    });
    ASSERT_TRUE(flags) << "the provider's descriptor was not found";
    EXPECT_TRUE(*flags & O_CLOEXEC);
    EXPECT_TRUE(read);
  }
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
