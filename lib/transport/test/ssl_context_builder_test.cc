#include "quic/ssl_context_builder.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

#include "child_process.h"
#include "filesystem_pkey_provider.h"
#include "log.h"
#include "log_capture.h"
#include "quic/ssl_context_indices.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"
#include "text_file.h"
#include "tls_handshake.h"

namespace velto::remote {
namespace {

using test::CertificateFiles;
using test::runHandshake;
using test::TestCertificate;
using test::TestPki;
using test::Validity;

// X509_NAME_oneline cuts the text to the buffer and terminates it, so names longer than 255
// characters come back shortened.
std::string oneLine(X509_NAME* name) {
  char text[256] = {};
  X509_NAME_oneline(name, text, sizeof text);
  return text;
}

// Answers every rescue request with `accept` and remembers whom it was asked about.
class RescuingProvider : public FilesystemPKeyProvider {
 public:
  explicit RescuingProvider(bool accept) : accept_(accept) {}
  // Only the verdict is replaced. Reading certificates and keys stays inherited, so the same
  // object can also serve a builder that presents a certificate.
  bool verifyCertificate(X509* certificate) override {
    asked.push_back(oneLine(X509_get_subject_name(certificate)));
    return accept_;
  }
  std::vector<std::string> asked;

 private:
  bool accept_;
};

std::string subjectOf(const TestCertificate& certificate) {
  return oneLine(X509_get_subject_name(certificate.cert.get()));
}

// gtest makes a new fixture object for each test, so PKI, directory and captured log are not
// shared between tests.
class SslContextBuilderTest : public ::testing::Test {
 protected:
  // A builder that presents `certificate` and verifies its peer against the
  // fixture's trust directory.
  SslContextBuilder peer(const TestCertificate& certificate, const std::string& name, bool verify = true) {
    // `name` keeps the files of different peers apart in the one directory they share.
    const CertificateFiles files = certificate.writeFiles(dir.path().string(), name);
    SslContextBuilder builder;
    builder.setVerifyCert(verify)
        .setCertLocation(files.certPath)
        .setPrivateKeyLocation(files.keyPath)
        .setVerifyLocation(caDir)
        .setPKeyProvider(fileProvider);
    return builder;
  }

  // A failed build is recorded but null is still returned, so callers have to ASSERT on the result
  // before they use it.
  static std::unique_ptr<SslContextExData> build(SslContextBuilder& builder) {
    auto exData = builder.build();
    EXPECT_NE(exData, nullptr);
    return exData;
  }

  test::ScopedTmpDir dir;
  TestPki pki;
  // Declaration order is initialisation order: this needs `dir` and `pki`, and the certificates
  // below need `pki`, so these members cannot be moved above them.
  const std::string caDir = pki.writeTrustDirectory((dir.path() / "ca").string());
  std::shared_ptr<PKeyProvider> fileProvider = std::make_shared<FilesystemPKeyProvider>();
  const TestCertificate serverCert = pki.issueLeaf("server");
  const TestCertificate clientCert = pki.issueLeaf("device;UUID=0a1B-22;x");
  test::LogCapture log;
};

// A builder with nothing set still yields a context. The missing locations are debug notes rather
// than errors, and the peer is not verified.
TEST_F(SslContextBuilderTest, DefaultBuildIsTls13WithExDataAndNoOwnCertificate) {
  SslContextBuilder builder;
  auto exData = build(builder);
  ASSERT_TRUE(exData && exData->context);
  SSL_CTX* ctx = exData->context;
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_CLIENT);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  // The context points back at the object that build() returned, so code that holds only the
  // SSL_CTX can find the flag and the UUID callback.
  EXPECT_EQ(SSL_CTX_get_ex_data(ctx, kSslContextExDataIndex), exData.get());
  EXPECT_EQ(SSL_CTX_get_ex_data(ctx, kSslContextPkeyProviderExDataIndex), nullptr);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx), nullptr);
  EXPECT_EQ(SSL_CTX_get0_privatekey(ctx), nullptr);
  EXPECT_FALSE(exData->verificationFailed);
  EXPECT_FALSE(exData->verifyUuidCb);
  EXPECT_TRUE(log.contains(kLogDebug, "Certificate location not set."));
  EXPECT_TRUE(log.contains(kLogDebug, "Private key location not set."));
}

TEST_F(SslContextBuilderTest, ContextsKeepTheirBuildTimeSettings) {
  SslContextBuilder builder = peer(serverCert, "server");
  builder.setVerifyUuidCb([](const std::string& uuid) { return uuid == "first"; });
  auto first = build(builder);
  // Changes the builder after its first build. The first context must keep verification and its
  // own callback, or a builder could not be reused while earlier contexts are still in service.
  builder.setVerifyCert(false).setVerifyUuidCb([](const std::string&) { return false; });
  auto second = build(builder);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->context, second->context);
  // SSL_VERIFY_PEER alone lets a server go on with a client that sends no certificate; the second
  // bit turns that into a failure.
  EXPECT_EQ(SSL_CTX_get_verify_mode(first->context), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
  EXPECT_EQ(SSL_CTX_get_verify_mode(second->context), SSL_VERIFY_NONE);
  EXPECT_TRUE(first->verifyUuidCb("first"));
  EXPECT_FALSE(second->verifyUuidCb("first"));
  EXPECT_EQ(SSL_CTX_get_ex_data(first->context, kSslContextPkeyProviderExDataIndex), fileProvider.get());
  // Compares contents rather than pointers, because the context holds a certificate that was read
  // back from the file.
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(first->context), serverCert.cert.get()), 0);
}

// With shared keys, one context could decrypt session tickets that another one issued.
TEST_F(SslContextBuilderTest, EveryBuildDrawsFreshTicketKeys) {
  SslContextBuilder builder;
  auto first = build(builder);
  auto second = build(builder);
  ASSERT_TRUE(first && second);
  // BoringSSL hands the ticket keys out as one block and fails if the length passed is not exactly
  // 48 bytes.
  uint8_t keys1[48], keys2[48];
  ASSERT_TRUE(SSL_CTX_get_tlsext_ticket_keys(first->context, keys1, sizeof keys1));
  ASSERT_TRUE(SSL_CTX_get_tlsext_ticket_keys(second->context, keys2, sizeof keys2));
  EXPECT_NE(std::string(keys1, keys1 + 48), std::string(keys2, keys2 + 48));
}

// Not every problem stops a build. A certificate that is named but cannot be read does, and so do
// a key that belongs to another certificate and a location without a provider to read it. A
// missing key file does not: the context is built with the certificate alone and an info line
// tells of the key.
TEST_F(SslContextBuilderTest, CertificateAndKeyLocations) {
  const CertificateFiles good = serverCert.writeFiles(dir.path().string(), "good");
  const CertificateFiles other = pki.issueLeaf("other").writeFiles(dir.path().string(), "other");
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string garbage = (dir.path() / "garbage.pem").string();
  std::ofstream(garbage) << "not a PEM file\n";
  struct Case {
    const char* name;
    // An empty string stands for a location that is not set, as in the cases "certificate only"
    // and "key without provider".
    std::string cert, key;
    bool withProvider;
    bool built, hasCert, hasKey;
    int level;
    std::string line;
  } cases[] = {
      {"both present", good.certPath, good.keyPath, true, true, true, true, kLogDebug,
       "Private key found. Alias/path: " + good.keyPath},
      {"certificate only", good.certPath, "", true, true, true, false, kLogDebug,
       "Certificate found. Alias/path: " + good.certPath},
      {"certificate missing", missing, good.keyPath, true, false, false, false, kLogInfo,
       "No certificate found. Alias/path: " + missing},
      {"certificate not PEM", garbage, "", true, false, false, false, kLogInfo,
       "No certificate found. Alias/path: " + garbage},
      {"key missing", good.certPath, missing, true, true, true, false, kLogInfo,
       "No private key found. Alias/path: " + missing},
      {"key of another certificate", good.certPath, other.keyPath, true, false, false, false, kLogError,
       "Failed to use private key from: " + other.keyPath},
      {"certificate without provider", good.certPath, "", false, false, false, false, kLogError,
       "No key provider to read the certificate from: " + good.certPath},
      {"key without provider", "", good.keyPath, false, false, false, false, kLogError,
       "No key provider to read the private key from: " + good.keyPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a line logged for an earlier case could satisfy the check of a later one.
    log.clear();
    SslContextBuilder builder;
    builder.setCertLocation(c.cert).setPrivateKeyLocation(c.key);
    if (c.withProvider) builder.setPKeyProvider(fileProvider);
    auto exData = builder.build();
    EXPECT_EQ(exData != nullptr, c.built);
    EXPECT_TRUE(log.contains(c.level, c.line));
    if (!exData) continue;
    EXPECT_EQ(SSL_CTX_get0_certificate(exData->context) != nullptr, c.hasCert);
    EXPECT_EQ(SSL_CTX_get0_privatekey(exData->context) != nullptr, c.hasKey);
  }
}

TEST_F(SslContextBuilderTest, MutualVerificationSucceedsAndSelectsDedizu) {
  SslContextBuilder serverBuilder = peer(serverCert, "server");
  std::vector<std::string> uuids;
  serverBuilder.setVerifyUuidCb([&](const std::string& uuid) {
    uuids.push_back(uuid);
    return true;
  });
  SslContextBuilder clientBuilder = peer(clientCert, "client");
  auto server = build(serverBuilder);
  auto client = build(clientBuilder);
  ASSERT_TRUE(server && client);

  const auto result = runHandshake(client->context, server->context);
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(result.alpn, "DEDIZU");
  EXPECT_TRUE(result.serverGotClientCert);
  // One entry although the client's chain also holds an intermediate CA: the callback is asked
  // about the leaf alone. The value is cut from the common name "device;UUID=0a1B-22;x".
  EXPECT_EQ(uuids, std::vector<std::string>{"0a1B-22"});
  EXPECT_FALSE(server->verificationFailed);
  EXPECT_FALSE(client->verificationFailed);
  // The chain is traced certificate by certificate, and the issuer at depth 0 is the subject at
  // depth 1.
  EXPECT_TRUE(log.contains(kLogTrace, "Certificate validation succeeded. depth=0, issuer=/O=Velto Test/CN=Velto Test Intermediate CA, subject=/O=Velto Test/CN=server"));
  EXPECT_TRUE(log.contains(kLogTrace, "Certificate validation succeeded. depth=1, issuer=/O=Velto Test/CN=Velto Test Root CA, subject=/O=Velto Test/CN=Velto Test Intermediate CA"));
}

TEST_F(SslContextBuilderTest, ServerAcceptsOnlyClientsOfferingDedizu) {
  // Verification is off on both sides, so the ALPN offer alone decides whether these handshakes
  // succeed.
  SslContextBuilder serverBuilder = peer(serverCert, "server", false);
  SslContextBuilder clientBuilder;
  auto server = build(serverBuilder);
  auto client = build(clientBuilder);
  ASSERT_TRUE(server && client);
  // Position does not matter but the match is exact: "DEDIZU" is found in second place behind
  // "h3", while "dedizu" differs in case and "DEDIZ" is only a prefix.
  struct Case {
    std::vector<std::string> offered;
    bool accepted;
  } cases[] = {
      {{"DEDIZU"}, true},
      {{"h3", "DEDIZU", "x"}, true},
      {{"h3"}, false},
      {{"dedizu", "DEDIZ"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered.front());
    const auto result = runHandshake(client->context, server->context, c.offered);
    EXPECT_EQ(result.serverOk, c.accepted);
    EXPECT_EQ(result.clientOk, c.accepted);
    EXPECT_EQ(result.alpn, c.accepted ? "DEDIZU" : "");
  }
  // The log is not cleared inside the loop, so a single fatal alert from either refused case is
  // enough here.
  EXPECT_TRUE(log.contains(kLogTrace, "SSL3 alert write:fatal:"));
}

TEST_F(SslContextBuilderTest, ChainFailureRefusesAndSetsTheFlagUntilTheNextDecision) {
  // Its CAs are never written to `caDir`, so a leaf issued here has no issuer that the client
  // knows.
  TestPki stranger("Stranger Root", "Stranger Intermediate");
  SslContextBuilder clientBuilder;
  clientBuilder.setVerifyCert(true).setVerifyLocation(caDir).setPKeyProvider(fileProvider);
  // The same client context serves the whole loop. That is what shows the flag being set by a bad
  // server and reset by the good one that follows.
  auto client = build(clientBuilder);
  ASSERT_TRUE(client);
  struct Case {
    const char* name;
    TestCertificate cert;
    int error;
  } cases[] = {
      {"expired", pki.issueLeaf("expired", Validity::kExpired), X509_V_ERR_CERT_HAS_EXPIRED},
      {"not yet valid", pki.issueLeaf("early", Validity::kNotYetValid), X509_V_ERR_CERT_NOT_YET_VALID},
      {"untrusted", stranger.issueLeaf("stranger"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"self-signed", test::makeSelfSigned("alone"), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  auto goodServer = peer(serverCert, "good", false).build();
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    // The server does not verify, so a failed handshake can only come from the client's judgement.
    auto server = peer(c.cert, c.name, false).build();
    ASSERT_TRUE(server);
    EXPECT_FALSE(runHandshake(client->context, server->context).clientOk);
    EXPECT_TRUE(client->verificationFailed);
    // The line carries the numeric code as well as BoringSSL's text for it. For the expired leaf
    // the code is 10, so it ends in error='10 certificate has expired'.
    const std::string expected = "Error with certificate at depth=0, issuer=" +
                                 oneLine(X509_get_issuer_name(c.cert.cert.get())) + ", subject=" + subjectOf(c.cert) +
                                 ", error='" + std::to_string(c.error) + " " + X509_verify_cert_error_string(c.error) + "'";
    EXPECT_TRUE(log.contains(kLogError, expected)) << expected;

    // The next certificate that reaches the chain decision rewrites the flag.
    EXPECT_TRUE(runHandshake(client->context, goodServer->context).ok());
    EXPECT_FALSE(client->verificationFailed);
  }
}

TEST_F(SslContextBuilderTest, UnverifiedPeersAreNeitherAskedNorJudged) {
  TestPki stranger("Stranger Root", "Stranger Intermediate");
  // The issuer is unknown to the client, which would refuse this certificate if it verified at
  // all.
  auto server = peer(stranger.issueLeaf("stranger"), "server", false).build();
  auto client = peer(clientCert, "client", false).build();
  ASSERT_TRUE(server && client);
  const auto result = runHandshake(client->context, server->context);
  EXPECT_TRUE(result.ok());
  // With SSL_VERIFY_NONE a server sends no certificate request, so the client never presents the
  // certificate it has loaded.
  EXPECT_FALSE(result.serverGotClientCert);
  EXPECT_FALSE(log.contains("Certificate validation succeeded"));
  EXPECT_FALSE(log.contains("Error with certificate"));
}

TEST_F(SslContextBuilderTest, VerifyingServerRefusesClientWithoutCertificate) {
  auto server = peer(serverCert, "server").build();
  SslContextBuilder clientBuilder;
  auto client = build(clientBuilder);
  ASSERT_TRUE(server && client);
  // Only the server's side is checked: in TLS 1.3 a client can finish its part before the server
  // has read the empty certificate message and refused it.
  EXPECT_FALSE(runHandshake(client->context, server->context).serverOk);
}

TEST_F(SslContextBuilderTest, ExtraCaLocationIsUsedOnlyWhenItIsADirectory) {
  auto server = peer(serverCert, "server", false).build();
  ASSERT_TRUE(server);
  const std::string aFile = (dir.path() / "ca-file").string();
  // The file holds both CA certificates as PEM, so the refusal comes from the location not being a
  // directory and not from a missing CA.
  std::ofstream(aFile) << pki.root().certPem() << pki.intermediate().certPem();
  struct Case {
    std::string location;
    bool verified;
  } cases[] = {{caDir, true}, {aFile, false}, {(dir.path() / "nothing").string(), false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    log.clear();
    SslContextBuilder clientBuilder;
    clientBuilder.setVerifyCert(true).setVerifyLocation(c.location);
    auto client = build(clientBuilder);
    ASSERT_TRUE(client);
    // An unusable location does not fail the build. The effect comes later, in the handshake,
    // because the default trust store does not know the test root.
    EXPECT_EQ(runHandshake(client->context, server->context).clientOk, c.verified);
    EXPECT_FALSE(log.contains("custom CA path"));
  }
}

TEST_F(SslContextBuilderTest, KeyProviderRescuesOnlyRejectedCertificates) {
  TestPki stranger("Stranger Root", "Stranger Intermediate");
  const TestCertificate strangerCert = stranger.issueLeaf("stranger");
  auto trustedServer = peer(serverCert, "trusted", false).build();
  auto strangeServer = peer(strangerCert, "stranger", false).build();
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept);
    log.clear();
    auto provider = std::make_shared<RescuingProvider>(accept);
    SslContextBuilder clientBuilder;
    clientBuilder.setVerifyCert(true).setVerifyLocation(caDir).setPKeyProvider(provider);
    auto client = build(clientBuilder);
    ASSERT_TRUE(client);

    EXPECT_TRUE(runHandshake(client->context, trustedServer->context).ok());
    // The chain was good, so there was nothing to rescue. This has to be checked before the next
    // handshake, which does fill the list.
    EXPECT_TRUE(provider->asked.empty());

    EXPECT_EQ(runHandshake(client->context, strangeServer->context).clientOk, accept);
    // The flag holds the final verdict: a chain failure that the provider has accepted leaves it
    // false.
    EXPECT_EQ(client->verificationFailed, !accept);
    // The loop below would pass without checking anything if the list were empty.
    ASSERT_FALSE(provider->asked.empty());
    // Checks the subject of each request rather than their number, since one certificate can raise
    // more than one chain error.
    for (const std::string& subject : provider->asked) EXPECT_EQ(subject, subjectOf(strangerCert));
    EXPECT_TRUE(log.contains(kLogDebug, std::string("Certificate pre verification failed. Result of checking against PKey provider: ") + (accept ? "1" : "0")));
  }
}

TEST_F(SslContextBuilderTest, UuidIsTakenFromTheLeafOnly) {
  // CA names that would be refused if they were judged.
  TestPki uuidPki("Root UUID=aaaa;", "Intermediate UUID=bbbb;");
  const std::string uuidCaDir = uuidPki.writeTrustDirectory((dir.path() / "uuid-ca").string());
  std::vector<std::string> uuids;
  SslContextBuilder serverBuilder = peer(serverCert, "server");
  // Replaces the trust directory that peer() has set, so the server trusts the CAs with UUIDs in
  // their names.
  serverBuilder.setVerifyLocation(uuidCaDir).setVerifyUuidCb([&](const std::string& uuid) {
    uuids.push_back(uuid);
    // Only the first UUID of the leaf passes. Had "aaaa" or "bbbb" from the CAs or "dddd" from the
    // same name been handed over, the handshake would fail.
    return uuid == "cccc";
  });
  auto server = build(serverBuilder);
  auto client = peer(uuidPki.issueLeaf("UUID=cccc;UUID=dddd;"), "client", false).build();
  ASSERT_TRUE(server && client);
  EXPECT_TRUE(runHandshake(client->context, server->context).ok());
  EXPECT_EQ(uuids, std::vector<std::string>{"cccc"});
}

// The UUID is judged before the chain verdict on the leaf, and a refusal is final. This provider
// would rescue any chain, yet it is not asked even where the issuer is unknown.
TEST_F(SslContextBuilderTest, RefusedUuidBeatsAGoodChainAndIsNeverRescued) {
  TestPki stranger("Stranger Root", "Stranger Intermediate");
  struct Case {
    const char* name;
    TestCertificate cert;
    bool calledBack;
  } cases[] = {
      {"refused uuid, trusted chain", pki.issueLeaf("UUID=dead;"), true},
      {"refused uuid, untrusted chain", stranger.issueLeaf("UUID=dead;"), true},
      {"no uuid", pki.issueLeaf("device"), false},
      {"no common name", pki.issueLeaf(std::nullopt), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    auto provider = std::make_shared<RescuingProvider>(true);
    std::vector<std::string> uuids;
    SslContextBuilder serverBuilder = peer(serverCert, "server");
    serverBuilder.setPKeyProvider(provider).setVerifyUuidCb([&](const std::string& uuid) {
      uuids.push_back(uuid);
      return false;
    });
    // A new server context for each case starts with the flag at false, so the check below shows
    // that a refused UUID does not touch it.
    auto server = build(serverBuilder);
    auto client = peer(c.cert, "client", false).build();
    ASSERT_TRUE(server && client);

    EXPECT_FALSE(runHandshake(client->context, server->context).serverOk);
    // A name without a usable UUID is refused without a call, so the list stays empty for the last
    // two cases.
    EXPECT_EQ(uuids, c.calledBack ? std::vector<std::string>{"dead"} : std::vector<std::string>{});
    EXPECT_TRUE(provider->asked.empty());
    // Nothing above the leaf failed: the flag keeps the value of the last decision.
    EXPECT_FALSE(server->verificationFailed);
    EXPECT_TRUE(log.contains(kLogWarn, "UUID verification failed for certificate with subject=" + subjectOf(c.cert)));
  }
}

TEST_F(SslContextBuilderTest, EveryHandshakeJudgesTheClientAgain) {
  std::vector<std::string> uuids;
  bool allowed = true;
  SslContextBuilder serverBuilder = peer(serverCert, "server");
  // The callback holds `allowed` by reference, so changing it later alters the verdict of a
  // context that is already built.
  serverBuilder.setVerifyUuidCb([&](const std::string& uuid) {
    uuids.push_back(uuid);
    return allowed;
  });
  auto server = build(serverBuilder);
  auto client = peer(clientCert, "client").build();
  ASSERT_TRUE(server && client);

  // No ticket is issued that a client could come back with.
  const auto first = runHandshake(client->context, server->context);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.ticket, nullptr);
  EXPECT_EQ(uuids.size(), 1u);

  // Nor is one taken: a ticket that the same keys issued while tickets were
  // on leads to a full handshake, which judges the client again.
  const uint32_t built = SSL_CTX_get_options(server->context);
  // Tickets are on for a single handshake and come from the server's own keys, so a ticket turned
  // down later cannot be explained by foreign keys.
  SSL_CTX_clear_options(server->context, SSL_OP_NO_TICKET);
  const auto issuing = runHandshake(client->context, server->context);
  ASSERT_TRUE(issuing.ok());
  ASSERT_NE(issuing.ticket, nullptr);
  // Setting options only adds bits. Clearing all of them first is what brings back exactly the
  // saved set.
  SSL_CTX_clear_options(server->context, ~0u);
  SSL_CTX_set_options(server->context, built);
  EXPECT_EQ(uuids.size(), 2u);

  // The last argument offers the stored ticket to the server, as a returning client would.
  const auto again = runHandshake(client->context, server->context, {"DEDIZU"}, issuing.ticket.get());
  EXPECT_TRUE(again.ok());
  EXPECT_FALSE(again.resumed);
  // The count moves from 2 to 3, which shows that the callback was asked again and the old verdict
  // was not carried over.
  EXPECT_EQ(uuids.size(), 3u);

  // A client whose UUID is no longer allowed cannot get back in on its ticket.
  allowed = false;
  const auto refused = runHandshake(client->context, server->context, {"DEDIZU"}, issuing.ticket.get());
  EXPECT_FALSE(refused.serverOk);
  EXPECT_FALSE(refused.resumed);
  EXPECT_EQ(uuids.size(), 4u);
}

TEST_F(SslContextBuilderTest, AnExpectedHostNameMustBeNamedByTheServersCertificate) {
  const TestCertificate named =
      pki.issueLeaf("server", Validity::kValid, {"DNS:host.velto.test", "IP:127.0.0.1", "IP:::1"});
  auto server = peer(named, "named", false).build();
  ASSERT_TRUE(server);
  struct Case {
    const char* expected;
    bool accepted;
    const char* reason;
  } cases[] = {
      {"", true, ""},  // the default compares no name
      {"host.velto.test", true, ""},
      {"HOST.Velto.Test", true, ""},
      {"127.0.0.1", true, ""},
      {"::1", true, ""},
      {"other.velto.test", false, "Hostname mismatch"},
      {"velto.test", false, "Hostname mismatch"},
      {"server", false, "Hostname mismatch"},  // a certificate with DNS names: its common name is not read
      {"127.0.0.2", false, "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    log.clear();
    // Even a provider that rescues every chain failure does not overrule a name.
    auto provider = std::make_shared<RescuingProvider>(true);
    SslContextBuilder clientBuilder;
    clientBuilder.setVerifyCert(true).setVerifyLocation(caDir).setPKeyProvider(provider).setExpectedHostName(c.expected);
    auto client = build(clientBuilder);
    ASSERT_TRUE(client);
    EXPECT_EQ(runHandshake(client->context, server->context).ok(), c.accepted);
    // A wrong name sets the same flag as a chain failure, although the provider has no say in it.
    EXPECT_EQ(client->verificationFailed, !c.accepted);
    EXPECT_TRUE(provider->asked.empty());
    if (!c.accepted) {
      // The line is checked in two parts, up to the opening quote and from the reason on, which
      // leaves the error number between them open.
      EXPECT_TRUE(log.contains(kLogError, "Error with certificate at depth=0, issuer=" +
                                              oneLine(X509_get_issuer_name(named.cert.get())) + ", subject=" +
                                              subjectOf(named) + ", error='"));
      EXPECT_TRUE(log.contains(kLogError, std::string(" ") + c.reason + "'"));
    }
  }

  // One client context meets three servers, the refused one first, so the two successes after it
  // also show that a refusal does not stick.
  SslContextBuilder clientBuilder;
  clientBuilder.setVerifyCert(true).setVerifyLocation(caDir).setExpectedHostName("host.velto.test");
  auto client = build(clientBuilder);
  // A certificate from a trusted CA that names another host.
  auto other = peer(pki.issueLeaf("server", Validity::kValid, {"DNS:evil.velto.test"}), "evil", false).build();
  // Without DNS names, BoringSSL compares the common name instead.
  auto commonNameOnly = peer(pki.issueLeaf("host.velto.test"), "common-name", false).build();
  ASSERT_TRUE(client && other && commonNameOnly);
  EXPECT_FALSE(runHandshake(client->context, other->context).clientOk);
  EXPECT_TRUE(runHandshake(client->context, commonNameOnly->context).ok());
  EXPECT_TRUE(runHandshake(client->context, server->context).ok());
}

// Without verification the name has no effect: the certificate names "server", yet the handshake
// succeeds. The build leaves a warning so that the setting is not ignored in silence.
TEST_F(SslContextBuilderTest, AnExpectedHostNameWithoutVerificationIsReportedUnchecked) {
  auto server = peer(serverCert, "server", false).build();
  SslContextBuilder clientBuilder;
  clientBuilder.setExpectedHostName("host.velto.test");
  auto client = build(clientBuilder);
  ASSERT_TRUE(server && client);
  EXPECT_TRUE(log.contains(kLogWarn, "Expected host name host.velto.test is not checked: certificate verification is off."));
  EXPECT_TRUE(runHandshake(client->context, server->context).ok());
}

TEST_F(SslContextBuilderTest, InfoCallbackTracesBothSides) {
  auto server = peer(serverCert, "server", false).build();
  auto client = peer(clientCert, "client", false).build();
  ASSERT_TRUE(server && client);
  ASSERT_TRUE(runHandshake(client->context, server->context).ok());
  // Derives the path of the callback source from the path of this test: "lib/transport/test/x.cc"
  // is cut before its last "/test/" and becomes "lib/transport/src/quic/ssl_callbacks.cc". The log
  // lines start with the path as the compiler saw it, so both must be compiled with the same kind
  // of path.
  const std::string prefix = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/test/")) +
                             "/src/quic/ssl_callbacks.cc sslCbInfo(";
  bool sawConnect = false;
  bool sawAccept = false;
  for (const auto& line : log.lines()) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    if (line.text.rfind(prefix, 0) != 0) continue;
    EXPECT_EQ(line.level, kLogTrace);
    // Client and server log into the same capture, so the text after the function name is what
    // tells the sides apart. Once seen, a side stays marked.
    sawConnect |= line.text.find("): SSL_connect:") != std::string::npos;
    sawAccept |= line.text.find("): SSL_accept:") != std::string::npos;
  }
  EXPECT_TRUE(sawConnect);
  EXPECT_TRUE(sawAccept);
}

TEST_F(SslContextBuilderTest, KeyLogTruncatesOnceThenAppendsAcrossContexts) {
  const std::string keyLog = (dir.path() / "keys.log").string();
  std::ofstream(keyLog) << "stale line of an earlier run\n";
  test::ChildOptions options;
  options.setEnv = {{"VX_SSL_KEYS_PATH", keyLog}};
  const auto child = test::runInChild(options, [&] {
    // Each round builds new contexts. If truncation were tied to a context and not to the process,
    // the second round would wipe the first and only one client random would remain.
    for (int i = 0; i < 2; ++i) {
      auto server = peer(serverCert, "server", false).build();
      auto client = peer(clientCert, "client", false).build();
      // The exit code is how a failure in the child reaches the parent.
      if (!server || !client || !runHandshake(client->context, server->context).ok()) std::exit(1);
    }
  });
  ASSERT_EQ(child.exitCode, 0) << child.stderrText;
  EXPECT_NE(child.stderrText.find("SSL keys will be logged to: " + keyLog), std::string::npos);

  const std::string text = test::readTextFile(keyLog);
  EXPECT_EQ(text.find("stale"), std::string::npos);
  std::istringstream lines(text);
  // Several lines share the client random of their handshake; the set reduces them to one entry
  // each.
  std::set<std::string> clientRandoms;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string label, random, secret;
    fields >> label >> random >> secret;
    EXPECT_NE(label.find("_SECRET"), std::string::npos) << line;
    // A TLS client random is 32 bytes, written here as 64 hex digits.
    EXPECT_EQ(random.size(), 64u) << line;
    clientRandoms.insert(random);
  }
  // Both sides of both handshakes log their secrets; each handshake has its own client random.
  EXPECT_EQ(clientRandoms.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace velto::remote
