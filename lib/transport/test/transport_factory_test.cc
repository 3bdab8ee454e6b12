// The factory's search for the host's certificate pair (through directories
// and environment variables of the test's own), and the host's TLS
// configuration with its client-UUID check, judged by real handshakes.
#include "transport_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filesystem_pkey_provider.h"
#include "log.h"
#include "log_capture.h"
#include "quic/quic_engine.h"
#include "quic_transport_client.h"
#include "quic_engine_fixtures.h"
#include "recording_metrics.h"
#include "scoped_env.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"
#include "tls_handshake.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;
using namespace transport_factory_internal;

// The names are spelled out as literals, so renaming a variable in the factory alone makes the
// environment rows below fail.
constexpr char kCertVariable[] = "VX_TRANSPORT_CERT_PATH";
constexpr char kKeyVariable[] = "VX_TRANSPORT_PKEY_PATH";

// Certificate path, key path.
std::pair<std::string, std::string> fields(const CryptoPaths& paths) { return {paths.certPath, paths.pkeyPath}; }

// What a test puts into one of the searched directories.
enum class Entry {
  kCert,       // "server.crt"
  kKey,        // "server.key"
  kCertLoop,   // "server.crt" as a symbolic link to itself: the check fails with an error
};

// Where the pair must come from. kEnvironment also means that the search limited to directories
// finds nothing and returns empty paths.
enum class Source { kFirst, kSecond, kEnvironment };

// One row of the search table. An empty list and nullopt differ: the first makes an empty
// directory, the second leaves the directory out altogether.
struct PathsCase {
  const char* name;
  std::optional<std::vector<Entry>> first;  // nullopt: the directory does not exist
  std::optional<std::vector<Entry>> second;
  // An empty string sets the variable to nothing, which is a different state from unset, though
  // both must read as an empty path.
  std::optional<std::string> certVariable;  // nullopt: unset
  std::optional<std::string> keyVariable;
  Source expected;
};

// A directory counts only when it holds both files. In the row with the certificate in the first
// directory and the key in the second, neither is complete, so both paths must come from the
// variables.
const std::vector<PathsCase> kPathsCases = {
    {"the first directory wins over the second and the variables", std::vector{Entry::kCert, Entry::kKey},
     std::vector{Entry::kCert, Entry::kKey}, "/env/host.crt", "/env/host.key", Source::kFirst},
    {"a first directory with only the certificate gives way to the second", std::vector{Entry::kCert},
     std::vector{Entry::kCert, Entry::kKey}, "/env/host.crt", "/env/host.key", Source::kSecond},
    {"a first directory with only the key gives way to the second", std::vector{Entry::kKey},
     std::vector{Entry::kCert, Entry::kKey}, std::nullopt, std::nullopt, Source::kSecond},
    {"a missing first directory gives way to the second", std::nullopt, std::vector{Entry::kCert, Entry::kKey},
     std::nullopt, std::nullopt, Source::kSecond},
    {"a failed existence check counts as a missing file", std::vector{Entry::kCertLoop, Entry::kKey},
     std::vector{Entry::kCert, Entry::kKey}, std::nullopt, std::nullopt, Source::kSecond},
    {"a pair is never taken from two directories", std::vector{Entry::kCert}, std::vector{Entry::kKey},
     "/env/host.crt", "/env/host.key", Source::kEnvironment},
    {"the variables are used as they stand, files or not", std::nullopt, std::nullopt, "relative/none.crt",
     "/env/none.key", Source::kEnvironment},
    {"an unset key variable reads as empty", std::vector<Entry>{}, std::vector{Entry::kCert}, "/env/host.crt",
     std::nullopt, Source::kEnvironment},
    {"unset variables read as empty", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
     Source::kEnvironment},
    {"empty variables stay empty", std::nullopt, std::nullopt, "", "", Source::kEnvironment},
};

class TransportFactoryPathsTest : public ::testing::Test {
 protected:
  // Creates the directory with its parents and fills it; nullopt returns before anything is
  // created, so the search meets a path that does not exist.
  void populate(const fs::path& directory, const std::optional<std::vector<Entry>>& entries) {
    if (!entries) return;
    fs::create_directories(directory);
    for (Entry entry : *entries) {
      switch (entry) {
        case Entry::kCert:
          writeFile(directory / kDefaultCertFilename);
          break;
        case Entry::kKey:
          writeFile(directory / kDefaultPKeyFilename);
          break;
        case Entry::kCertLoop:
          // The link's target is relative and so resolves inside the same directory, back to the
          // link itself. Following it ends in an error instead of a plain "not found", which is
          // the case the search must survive.
          fs::create_symlink(kDefaultCertFilename, directory / kDefaultCertFilename);
          break;
      }
    }
  }
  // The content is neither a certificate nor a key. Rows that expect such files to be found show
  // that the search looks at presence alone.
  static void writeFile(const fs::path& path) { std::ofstream(path) << "not read by the search\n"; }

  test::ScopedTmpDir dir;
  test::LogCapture log;
};

// Runs both searches on each row: readKeyPairPathsIn looks at the directories only,
// readCryptoPathsIn falls back to the variables. They must agree when a directory has the pair and
// differ only in the fallback.
TEST_F(TransportFactoryPathsTest, SearchesTheDirectoriesInOrderThenTheVariables) {
  for (size_t i = 0; i < kPathsCases.size(); ++i) {
    const PathsCase& c = kPathsCases[i];
    SCOPED_TRACE(c.name);
    // A directory per row, numbered by index, keeps the files of one row from being found by the
    // next.
    const fs::path base = dir.path() / std::to_string(i);
    const fs::path first = base / "local";
    const fs::path second = base / "share";
    populate(first, c.first);
    populate(second, c.second);
    // Both variables are set or unset for every row, so values from the environment that runs the
    // test can't leak into the result. They last until the end of the iteration, which covers both
    // searches.
    test::ScopedEnvVar cert(kCertVariable, c.certVariable);
    test::ScopedEnvVar key(kKeyVariable, c.keyVariable);
    const Directories directories{first.string(), second.string()};

    // `pair` stays empty for rows that end at the environment, while `expected` starts with the
    // variables' values. A directory hit overwrites both with the same paths.
    CryptoPaths pair;
    CryptoPaths expected{c.certVariable.value_or(""), c.keyVariable.value_or("")};
    std::string foundLine;
    if (c.expected != Source::kEnvironment) {
      const fs::path& found = c.expected == Source::kFirst ? first : second;
      pair = {(found / "server.crt").string(), (found / "server.key").string()};
      expected = pair;
      foundLine = ": Using certificate pair found at: " + found.string();
    }
    // Cleared after the setup and before both calls, so that the count of log lines below covers
    // exactly these two searches.
    log.clear();
    EXPECT_EQ(fields(readKeyPairPathsIn(directories)), fields(pair));
    EXPECT_EQ(fields(readCryptoPathsIn(directories)), fields(expected));

    size_t pairLines = 0;
    for (const test::LogLine& line : log.lines()) {
      if (line.text.find("Using certificate pair") == std::string::npos) continue;
      ++pairLines;
      EXPECT_EQ(line.level, kLogDebug);
      EXPECT_EQ(line.tag, kTagTransport);
      // "<source file> readKeyPairPathsInSharedConfig(<line>): Using ... at: <dir>"
      EXPECT_NE(line.text.find("transport_factory.cc readKeyPairPathsInSharedConfig("), std::string::npos)
          << line.text;
      // Guards the subtraction in the next line, which would wrap for a line shorter than the
      // expected ending. When foundLine is empty the ending matches trivially, and the count after
      // the loop catches the unexpected line.
      ASSERT_GE(line.text.size(), foundLine.size());
      EXPECT_EQ(line.text.substr(line.text.size() - foundLine.size()), foundLine) << line.text;
    }
    // Two lines for a found pair, since each of the two calls searches the directories anew and
    // logs its own hit.
    EXPECT_EQ(pairLines, foundLine.empty() ? 0u : 2u);
    const bool loop = c.first && std::count(c.first->begin(), c.first->end(), Entry::kCertLoop);
    // Checked in both directions: the self-linked certificate must give the warning, and a file
    // that is merely missing must not.
    EXPECT_EQ(log.contains(kLogWarn, "Can't check for " + (first / "server.crt").string()), loop);
  }
}

// Only the last path component is replaced, whatever the certificate is called. A bare
// "server.crt" gives a relative "ca-certs" without a leading slash, and "/server.crt" gives a
// single slash.
TEST(TransportFactoryCaDirectoryTest, IsCaCertsBesideTheCertificate) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/share/tallwick/server.crt", "/usr/local/share/tallwick/ca-certs"},
      {"conf/host.pem", "conf/ca-certs"},
      {"server.crt", "ca-certs"},
      {"/server.crt", "/ca-certs"},
  };
  for (const auto& [certPath, caDirectory] : cases) EXPECT_EQ(caDirectoryBeside(certPath), caDirectory) << certPath;
}

// Case is ignored on both sides, in the list and in the presented UUID. Nothing is trimmed, so a
// space on either side prevents the match, and an empty UUID is refused even when the set contains
// an empty string.
TEST(TransportFactoryUuidTest, MatchesWholeUuidsWithoutRegardToAsciiCase) {
  struct Case {
    std::set<std::string> allowed;
    std::string uuid;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"0a1b-22cd"}, "0A1B-22CD", true},
      {{"0A1B-22cd", "ffff"}, "0a1b-22CD", true},
      {{"0a1b-22cd"}, "0a1b-22c", false},
      {{"0a1b-22cd"}, "0a1b-22cdd", false},
      {{"0a1b-22cd"}, " 0a1b-22cd", false},
      {{"0a1b-22cd "}, "0a1b-22cd", false},
      {{""}, "", false},
      {{}, "0a1b-22cd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(verifyUuid(c.allowed, c.uuid), c.accepted) << "\"" << c.uuid << "\"";
}

TEST(TransportFactoryCryptoProviderTest, ReadsKeysAndCertificatesFromFiles) {
  test::ScopedTmpDir dir;
  const test::CertificateFiles files = test::makeSelfSigned("host").writeFiles(dir.path().string(), "server");
  const std::shared_ptr<PKeyProvider> provider = TransportFactory::createCryptoProvider();
  ASSERT_NE(dynamic_cast<FilesystemPKeyProvider*>(provider.get()), nullptr);
  // The export returns an object that the caller owns, so the UniquePtr both tests it for null and
  // frees it. The same holds for the key below.
  EXPECT_NE(bssl::UniquePtr<X509>(provider->exportCertificate(files.certPath)), nullptr);
  EXPECT_NE(bssl::UniquePtr<EVP_PKEY>(provider->exportPKey(files.keyPath, "")), nullptr);
  // Each call makes a provider of its own; the first one is still held here, so an equal pointer
  // could only mean a shared instance.
  EXPECT_NE(TransportFactory::createCryptoProvider(), provider);
}

TEST(TransportFactoryCreateClientTest, AlwaysGivesANewClientTransportThatHasStartedNothing) {
  auto configured = std::make_shared<SslContextBuilder>();
  configured->setVerifyCert(true).setPKeyProvider(TransportFactory::createCryptoProvider());
  auto metrics = std::make_shared<test::RecordingClientMetrics>();
  const std::vector<std::pair<const char*, std::shared_ptr<SslContextBuilder>>> builders = {
      {"a configured builder", configured},
      {"a default builder", std::make_shared<SslContextBuilder>()},
      {"no builder", nullptr},
  };
  // Taken after the table has copied the pointer, so the one holder added later can only come from
  // the client made from this builder.
  const long holders = configured.use_count();
  // Keeps every client alive to the end. A destroyed one would release its hold on the builder and
  // could give its address to the next, which would spoil both the use count and the comparison of
  // pointers.
  std::vector<std::unique_ptr<TransportClient>> made;
  for (const auto& [name, builder] : builders) {
    SCOPED_TRACE(name);
    std::unique_ptr<TransportClient> client = TransportFactory::createClient(metrics, builder);
    ASSERT_NE(dynamic_cast<QuicTransportClient*>(client.get()), nullptr);
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->isAttemptingConnect());
    // No datagram size is known before a connection exists, so the limit reads as 0.
    EXPECT_EQ(client->getMaxUnreliableMsgSize(), 0u);
    for (const auto& earlier : made) EXPECT_NE(earlier.get(), client.get());
    made.push_back(std::move(client));
  }
  EXPECT_EQ(configured.use_count(), holders + 1);  // the client shares the application's builder
  // Without an expired metrics object either.
  EXPECT_NE(TransportFactory::createClient(std::weak_ptr<ClientMetrics>(), configured), nullptr);
  EXPECT_TRUE(metrics->snapshot().upstreamMessagesSent.empty());
}

// Borrows the directory and log helpers of the search tests, under a suite name of its own.
class CreateHostTest : public TransportFactoryPathsTest {};

// In each row the directory lacks a complete pair, so the paths come from the variables, and at
// least one of them is empty. Either gap alone must be enough to refuse a host.
TEST_F(CreateHostTest, WithoutACertificateOrAKeyPathThereIsNoHost) {
  struct Case {
    const char* name;
    std::optional<std::vector<Entry>> directory;
    std::optional<std::string> certVariable;
    std::optional<std::string> keyVariable;
  };
  const std::vector<Case> cases = {
      {"the key variable unset", std::vector{Entry::kCert}, "/env/host.crt", std::nullopt},
      {"the certificate variable empty", std::nullopt, "", "/env/host.key"},
      {"nothing anywhere", std::vector<Entry>{}, std::nullopt, std::nullopt},
  };
  auto metrics = std::make_shared<test::RecordingHostMetrics>();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path directory = dir.path() / std::to_string(i);
    populate(directory, c.directory);
    test::ScopedEnvVar cert(kCertVariable, c.certVariable);
    test::ScopedEnvVar key(kKeyVariable, c.keyVariable);
    log.clear();
    EXPECT_EQ(createHostIn({directory.string()}, metrics, true, {"0a1b-22cd"}), nullptr);

    // Starts at the closing parenthesis of "createHost(<line>)", so that the source line number in
    // between may change freely. The start and the end of the text are compared separately below.
    const std::string expected = ") TLS components not configured. Cert path: \"" + c.certVariable.value_or("") +
                                 "\" PKey path: \"" + c.keyVariable.value_or("") + "\"";
    const std::vector<test::LogLine> lines = log.lines();
    // Exactly one line: the error must be the only thing logged, with no message about a found
    // pair beside it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_EQ(lines[0].tag, kTagTransport);
    EXPECT_EQ(lines[0].text.rfind("createHost(", 0), 0u) << lines[0].text;
    ASSERT_GE(lines[0].text.size(), expected.size());
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - expected.size()), expected) << lines[0].text;
  }
}

// The host's configuration as the factory makes it from a pair found in a
// directory of the test's own, with "ca-certs" beside it trusting the PKI
// that issues the clients' certificates.
class HostTlsTest : public ::testing::Test {
 protected:
  // Follows the factory's own steps: find the pair, configure the builder, build the context. The
  // directory search is used without the variables, so the environment can't supply another
  // certificate.
  std::unique_ptr<SslContextExData> host(bool verify, const std::set<std::string>& allowed) {
    const CryptoPaths paths = readKeyPairPathsIn({config.string()});
    // Without the pair from the test's directory the host would have other files, or none, and
    // later handshake results would say nothing about this setup.
    EXPECT_EQ(paths.certPath, (config / "server.crt").string());
    SslContextBuilder builder;
    configureHostSslContext(builder, paths, verify, allowed, provider);
    auto context = builder.build();
    EXPECT_NE(context, nullptr);
    return context;
  }
  // A client that presents a certificate with `commonName`, or none.
  std::unique_ptr<SslContextExData> client(const std::optional<std::string>& commonName) {
    SslContextBuilder builder;
    builder.setPKeyProvider(provider);
    // With nullopt the builder names no certificate, which stands for a client that has none to
    // present.
    if (commonName) {
      // The counter gives each client its own file names, so issuing another certificate leaves
      // the files of earlier clients alone.
      const test::CertificateFiles files =
          pki.issueLeaf(*commonName).writeFiles(dir.path().string(), "client" + std::to_string(++clients));
      builder.setCertLocation(files.certPath).setPrivateKeyLocation(files.keyPath);
    }
    auto context = builder.build();
    EXPECT_NE(context, nullptr);
    return context;
  }
  static test::HandshakeResult handshake(SslContextExData& client, SslContextExData& host) {
    return test::runHandshake(client.context, host.context);
  }

  test::ScopedTmpDir dir;
  test::LogCapture log;
  // Contexts keep the provider's raw pointer: it outlives every one of them.
  const std::shared_ptr<PKeyProvider> provider = TransportFactory::createCryptoProvider();
  test::TestPki pki;
  const fs::path config = dir.path() / "tallwick";
  // Members are initialized in the order of declaration, and this one uses dir, pki and config, so
  // it must stay below them. It writes the CA directory and the host's pair, signed by the same
  // PKI, before a test body runs.
  const test::CertificateFiles serverFiles = [this] {
    fs::create_directories(config);
    pki.writeTrustDirectory((config / kRootCaDirName).string());
    return pki.issueLeaf("host").writeFiles(config.string(), "server");
  }();
  int clients = 0;
};

// Each row gives the allowed set, the name in the client's certificate, and two outcomes. They are
// separate because a client can be refused without the UUID check: with no certificate at all
// there is no subject to check, so no UUID warning appears.
TEST_F(HostTlsTest, AdmitsOnlyListedClientUuids) {
  struct Case {
    const char* name;
    std::set<std::string> allowed;
    std::optional<std::string> commonName;
    bool admitted;
    bool refusedByUuid;
  };
  // The refused UUIDs are near misses: 0a1b-22ce differs from the listed one in its last
  // character, and 0a1b-22 is a prefix of it. Both carry a certificate that the CA signed, so only
  // the UUID can be the reason.
  const std::vector<Case> cases = {
      {"listed UUID in upper case, listed in lower case", {"0a1b-22cd"}, "device;UUID=0A1B-22CD;", true, false},
      {"one of several listed UUIDs", {"ffff", "0a1b-22cd"}, "UUID=0a1b-22cd;", true, false},
      {"unlisted UUID", {"0a1b-22cd"}, "device;UUID=0a1b-22ce;", false, true},
      {"prefix of a listed UUID", {"0a1b-22cd"}, "device;UUID=0a1b-22;", false, true},
      {"certificate without a UUID", {"0a1b-22cd"}, "device", false, true},
      {"empty set refuses a client", {}, "device;UUID=0a1b-22cd;", false, true},
      {"no client certificate", {"0a1b-22cd"}, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hostContext = host(true, c.allowed);
    auto clientContext = client(c.commonName);
    ASSERT_TRUE(hostContext && clientContext);
    // The check must be installed for an empty set too. Otherwise an empty list would admit every
    // client with a valid certificate instead of refusing all of them.
    EXPECT_TRUE(hostContext->verifyUuidCb);
    log.clear();
    const test::HandshakeResult result = handshake(*clientContext, *hostContext);
    // Only the server's result is compared. In TLS 1.3 a client can finish its part of the
    // handshake before the server has judged its certificate, so its own success proves nothing
    // about admission.
    EXPECT_EQ(result.serverOk, c.admitted);
    EXPECT_EQ(log.contains(kLogWarn, "UUID verification failed for certificate with subject="), c.refusedByUuid);
  }
}

// The same client with the same listed UUID meets two hosts that differ only in the CA directory,
// so the changed result must come from trust in the issuer.
TEST_F(HostTlsTest, TrustsTheCaDirectoryBesideTheCertificate) {
  const std::set<std::string> allowed{"0a1b-22cd"};
  auto clientContext = client("device;UUID=0a1b-22cd;");
  auto trusting = host(true, allowed);
  EXPECT_TRUE(handshake(*clientContext, *trusting).serverOk);

  // Removed before the second context is built, so that this host never has the CA available. The
  // first context has already done its handshake.
  fs::remove_all(config / kRootCaDirName);
  auto untrusting = host(true, allowed);
  EXPECT_FALSE(handshake(*clientContext, *untrusting).serverOk);
}

// With verification off the allowed set has no effect: an unlisted UUID, a name without one and no
// certificate at all must complete the handshake on both sides.
TEST_F(HostTlsTest, WithoutVerificationInstallsNoUuidCheck) {
  auto hostContext = host(false, {"0a1b-22cd"});
  ASSERT_NE(hostContext, nullptr);
  EXPECT_FALSE(hostContext->verifyUuidCb);
  for (const std::optional<std::string>& commonName :
       std::vector<std::optional<std::string>>{"device;UUID=ffff;", "device", std::nullopt}) {
    auto clientContext = client(commonName);
    const test::HandshakeResult result = handshake(*clientContext, *hostContext);
    EXPECT_TRUE(result.ok()) << commonName.value_or("(no certificate)");
    // A TLS server sees a client certificate only if it asks for one, so this also shows that the
    // host does not request it.
    EXPECT_FALSE(result.serverGotClientCert);
  }
  EXPECT_FALSE(log.contains("UUID verification failed"));
}

// Engines as the factory makes them; remembers the last server engine so that
// a test learns the port the kernel chose.
class PortRecordingEngineFactory : public QuicEngineFactory {
 public:
  // Keeps a reference to the test's pointer, not a copy, so that the pointer set later is visible
  // to the test. That variable must outlive the factory.
  PortRecordingEngineFactory(std::shared_ptr<SslContextBuilder>&& builder, QuicEngine*& server)
      : QuicEngineFactory(std::move(builder)), server(server) {}
  std::unique_ptr<QuicEngineIfc> createServerEngine(const std::string& address,
                                                    QuicEngineIfc::Delegate* delegate) override {
    auto engine = QuicEngineFactory::createServerEngine(address, delegate);
    // Recorded without ownership, since the engine itself goes to the caller. The pointer is null
    // if the engine is missing or of another type, and dangles once the owner destroys the engine.
    server = dynamic_cast<QuicEngine*>(engine.get());
    return engine;
  }

 private:
  QuicEngine*& server;
};

struct HostAppEvents {
  int connected = 0;
  int disconnected = 0;
};

// Counts connections and ignores messages. The counts go through EventLog, so a test waits for a
// condition with waitFor instead of guessing a delay.
class HostApp : public TransportHost::Delegate, public test::EventLog<HostAppEvents> {
 public:
  void onConnected() override { record([](HostAppEvents& e) { ++e.connected; }); }
  void onMessageReceived(const UpstreamMessage&) override {}
  void onDisconnected() override { record([](HostAppEvents& e) { ++e.disconnected; }); }
};

// Shares the host's event type but counts connections only; the other callbacks are overridden to
// do nothing.
class ClientApp : public TransportClient::Delegate, public test::EventLog<HostAppEvents> {
 public:
  void onConnected() override { record([](HostAppEvents& e) { ++e.connected; }); }
  void onMessageReceived(std::unique_ptr<DownstreamMessage>) override {}
  void onDisconnected(bool) override {}
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}
};

// The transport that createHost returns, started on loopback, with a client
// engine that presents a certificate naming a UUID.
TEST_F(HostTlsTest, ACreatedHostAdmitsOnlyListedClientsOverQuic) {
  // One client per outcome: the first UUID matches the listed one apart from letter case, the
  // second differs in its last character.
  struct Case {
    const char* commonName;
    bool admitted;
  };
  for (const Case& c : {Case{"device;UUID=0A1B-22CD;", true}, Case{"device;UUID=0a1b-22ce;", false}}) {
    SCOPED_TRACE(c.commonName);
    // Fresh for each case and declared before the transport, whose engine factory writes through a
    // reference to it.
    QuicEngine* serverEngine = nullptr;
    auto metrics = std::make_shared<test::RecordingHostMetrics>();
    std::unique_ptr<TransportHost> transport = createHostIn(
        {config.string()}, metrics, true, {"0a1b-22cd"}, [&](std::shared_ptr<SslContextBuilder>&& builder) {
          return std::make_unique<PortRecordingEngineFactory>(std::move(builder), serverEngine);
        });
    ASSERT_NE(transport, nullptr);
    auto app = std::make_shared<HostApp>();
    ASSERT_TRUE(transport->start("127.0.0.1:0", app));
    ASSERT_NE(serverEngine, nullptr);
    // The address asked for port 0, so the real port must be read from the bound socket, after
    // start has succeeded.
    const uint16_t port = test::portOf(serverEngine->getEngineCtx()->socket->getLocalAddress());

    // Declared before the client engine that gets its address, so that it is destroyed after the
    // engine and can take events until then.
    test::RecordingDelegate clientEvents;
    auto clientBuilder = std::make_shared<SslContextBuilder>();
    const test::CertificateFiles files =
        pki.issueLeaf(std::string(c.commonName)).writeFiles(dir.path().string(), "client" + std::to_string(++clients));
    clientBuilder->setCertLocation(files.certPath).setPrivateKeyLocation(files.keyPath).setPKeyProvider(provider);
    std::unique_ptr<QuicEngineIfc> client =
        QuicEngineFactory(std::move(clientBuilder)).createClientEngine("127.0.0.1:" + std::to_string(port), &clientEvents);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->start());
    ASSERT_TRUE(client->connect());
    if (c.admitted) {
      // The wait is for the host application's view, which is the one that counts: the client's
      // side may be done before the host has accepted it.
      ASSERT_TRUE(app->waitFor([](const HostAppEvents& e) { return e.connected == 1; }, test::kHangGuard));
      EXPECT_TRUE(transport->isClientConnected());
    } else {
      // Waits for the client's disconnection before looking at the host. Checked earlier, a count
      // of 0 could just mean that the handshake was still under way.
      ASSERT_TRUE(clientEvents.waitFor([](const auto& e) { return !e.disconnects.empty(); }));
      EXPECT_EQ(app->snapshot().connected, 0);
      EXPECT_TRUE(log.contains(kLogWarn, "UUID verification failed for certificate with subject="));
    }
    client->stop();
    transport->stop();
  }
}

// A client that createClient makes from a builder naming a listed UUID gets
// into a host that createHost makes, and reports to the metrics it was given.
TEST_F(HostTlsTest, ACreatedClientConnectsWithItsBuilderAndReportsToItsMetrics) {
  // Checks both arguments of createClient by their effect: the host admits nobody without the
  // builder's certificate, and the metrics object must hear of the message that is sent.
  QuicEngine* serverEngine = nullptr;
  std::unique_ptr<TransportHost> host = createHostIn(
      {config.string()}, std::make_shared<test::RecordingHostMetrics>(), true, {"0a1b-22cd"},
      [&](std::shared_ptr<SslContextBuilder>&& builder) {
        return std::make_unique<PortRecordingEngineFactory>(std::move(builder), serverEngine);
      });
  ASSERT_NE(host, nullptr);
  auto hostApp = std::make_shared<HostApp>();
  ASSERT_TRUE(host->start("127.0.0.1:0", hostApp));
  ASSERT_NE(serverEngine, nullptr);
  const uint16_t port = test::portOf(serverEngine->getEngineCtx()->socket->getLocalAddress());

  const test::CertificateFiles files =
      pki.issueLeaf(std::string("device;UUID=0A1B-22CD;")).writeFiles(dir.path().string(), "created-client");
  auto builder = std::make_shared<SslContextBuilder>();
  // Verification works both ways here. The client trusts the CA directory beside the host's
  // certificate, and the same PKI issued the client's own certificate.
  builder->setVerifyCert(true)
      .setVerifyLocation((config / kRootCaDirName).string())
      .setCertLocation(files.certPath)
      .setPrivateKeyLocation(files.keyPath)
      .setPKeyProvider(provider);
  auto metrics = std::make_shared<test::RecordingClientMetrics>();
  std::unique_ptr<TransportClient> client = TransportFactory::createClient(metrics, builder);
  ASSERT_NE(client, nullptr);
  auto clientApp = std::make_shared<ClientApp>();
  ASSERT_TRUE(client->connect("127.0.0.1:" + std::to_string(port), clientApp));
  // Both sides are awaited before sending, since each learns of the connection at its own time and
  // neither event implies that the other has been reported.
  ASSERT_TRUE(hostApp->waitFor([](const HostAppEvents& e) { return e.connected == 1; }, test::kHangGuard));
  ASSERT_TRUE(clientApp->waitFor([](const HostAppEvents& e) { return e.connected == 1; }, test::kHangGuard));

  UpstreamMessage message;
  message.set_message_id(41);
  ASSERT_TRUE(client->send(message));
  ASSERT_TRUE(metrics->waitFor([](const auto& e) { return !e.upstreamMessagesSent.empty(); }, test::kHangGuard));
  // Compares the whole list, so a second report or a different id would fail as well as a missing
  // one.
  EXPECT_EQ(metrics->snapshot().upstreamMessagesSent, std::vector<uint32_t>{41});
  EXPECT_EQ(metrics->storage.clearCount(), 1);  // the new connection started the file afresh
  // The client goes first, while the host is still running to see it leave.
  client.reset();
  host->stop();
}

}  // namespace
}  // namespace velto::remote
