// The entry classes on their own: what initialize() creates, in which
// cases it stops, what it logs, and what destruction releases. The road
// through the components on loopback is in velto_remote_end_to_end_test.cc.
#include "velto_remote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client_metrics_link.h"
#include "host_metrics_link.h"
#include "mock_video_decoder.h"
#include "log.h"
#include "log_capture.h"
#include "metrics_files.h"
#include "nvidia/nv_video_encoder.h"
#include "opus_audio_encoder.h"
#include "null_metrics.h"
#include "proto_client_metrics.h"
#include "proto_host_metrics.h"
#include "quic/ssl_context_builder.h"
#include "quic_transport_client.h"
#include "quic_transport_host.h"
#include "scoped_env.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"
#include "transport_factory.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;

constexpr char kCertVariable[] = "VX_TRANSPORT_CERT_PATH";
constexpr char kKeyVariable[] = "VX_TRANSPORT_PKEY_PATH";

// The observers registered with a metrics object, read through the member
// pointer that a derived class may form.
template <typename Metrics, typename Observer>
struct ObserversOf : Metrics {
  static const std::set<std::shared_ptr<Observer>>& of(const Metrics& metrics) {
    return metrics.*(&ObserversOf::observers);
  }
};
const std::set<std::shared_ptr<HostFrameStatsObserver>>& observersOf(const HostMetrics& metrics) {
  return ObserversOf<HostMetrics, HostFrameStatsObserver>::of(metrics);
}
const std::set<std::shared_ptr<ClientFrameStatsObserver>>& observersOf(const ClientMetrics& metrics) {
  return ObserversOf<ClientMetrics, ClientFrameStatsObserver>::of(metrics);
}

// Which of the host's getters hand out a component, in the getters' order:
// transport, encoder, metrics, audio encoder.
std::vector<bool> handedOut(const VeltoRemoteHost& host) {
  return {!host.getTransport().expired(), !host.getEncoder().expired(), !host.getMetrics().expired(),
          !host.getAudioEncoder().expired()};
}
// The client's, in its getters' order: transport, decoder, audio decoder,
// metrics.
std::vector<bool> handedOut(const VeltoRemoteClient& client) {
  return {!client.getTransport().expired(), !client.getDecoder().expired(), !client.getAudioDecoder().expired(),
          !client.getMetrics().expired()};
}
const std::vector<bool> kNothing{false, false, false, false};
const std::vector<bool> kOnlyMetrics{false, false, true, false};

// The facade's lines: tag "VeltoRemote" only.
std::vector<test::LogLine> facadeLines(const test::LogCapture& log) {
  std::vector<test::LogLine> lines;
  for (const test::LogLine& line : log.lines()) {
    if (line.tag == kTagFacade) lines.push_back(line);
  }
  return lines;
}

// A failed initialize() writes exactly one line of its own: `text`, an error.
void expectOneFacadeError(const test::LogCapture& log, const std::string& text) {
  const std::vector<test::LogLine> lines = facadeLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kLogError);
  EXPECT_EQ(lines[0].text, text);
}

// An enabled link is the metrics' one observer, and initialize() is silent;
// a disabled one is missing, and initialize() says so at level 1.
template <typename Link, typename Observer>
void expectLinkOnlyWhenEnabled(const std::set<std::shared_ptr<Observer>>& observers, bool enabled,
                               const test::LogCapture& log) {
  const std::vector<test::LogLine> lines = facadeLines(log);
  if (enabled) {
    ASSERT_EQ(observers.size(), 1u);
    EXPECT_NE(dynamic_cast<Link*>(observers.begin()->get()), nullptr);
    EXPECT_TRUE(lines.empty());
    return;
  }
  EXPECT_TRUE(observers.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, kLogDebug);
  EXPECT_EQ(lines[0].text.rfind("initialize(", 0), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find("): Metrics link is disabled."), std::string::npos) << lines[0].text;
}

// A per-test temporary directory (the host's metrics and the decoder's file
// go below it) and the host's certificate pair in it, found through the
// variables, with "ca-certs" beside it. The shared configuration
// directories must hold no pair: they would be taken first.
class EntryClassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const CryptoPaths shared = TransportFactory::readKeyPairPathsInSharedConfig();
    if (!shared.certPath.empty()) GTEST_SKIP() << "this machine's shared configuration holds a pair";
  }

  // Points the variables at a certificate pair of the test's own.
  void provideHostCertificate() {
    const fs::path config = tmp.path() / "host-config";
    fs::create_directories(config);
    pki.writeTrustDirectory((config / "ca-certs").string());
    const test::CertificateFiles files = pki.issueLeaf("host").writeFiles(config.string(), "server");
    cert.emplace(kCertVariable, files.certPath);
    key.emplace(kKeyVariable, files.keyPath);
  }

  fs::path hostMetricsFile() const { return tmp.path() / "brightfen/remote_render/metrics/host_metrics.dat"; }

  test::ScopedTmpDir tmp;
  test::LogCapture log;
  test::TestPki pki;
  std::optional<test::ScopedEnvVar> cert{std::in_place, kCertVariable, std::nullopt};
  std::optional<test::ScopedEnvVar> key{std::in_place, kKeyVariable, std::nullopt};
};

TEST_F(EntryClassesTest, HostGettersAreEmptyBeforeInitialize) {
  provideHostCertificate();
  VeltoRemoteHost host(true, true, {"0a1b-22cd"});
  EXPECT_EQ(handedOut(host), kNothing);
  // Construction creates nothing: not even the metrics file.
  EXPECT_FALSE(fs::exists(hostMetricsFile()));
  EXPECT_TRUE(facadeLines(log).empty());
}

TEST_F(EntryClassesTest, HostInitializeCreatesEveryComponentAndRegistersTheLinkOnlyWhenEnabled) {
  provideHostCertificate();
  for (const bool linkEnabled : {true, false}) {
    SCOPED_TRACE(linkEnabled ? "link enabled" : "link disabled");
    log.clear();
    VeltoRemoteHost host(true, linkEnabled, {"0a1b-22cd"});
    ASSERT_TRUE(host.initialize());

    const std::shared_ptr<HostMetrics> metrics = host.getMetrics().lock();
    EXPECT_NE(dynamic_cast<ProtoHostMetrics*>(metrics.get()), nullptr);
    EXPECT_TRUE(fs::exists(hostMetricsFile()));
    EXPECT_NE(dynamic_cast<QuicTransportHost*>(host.getTransport().lock().get()), nullptr);
    EXPECT_NE(dynamic_cast<NvVideoEncoder*>(host.getEncoder().lock().get()), nullptr);
    EXPECT_NE(dynamic_cast<OpusAudioEncoder*>(host.getAudioEncoder().lock().get()), nullptr);
    // Nothing listens yet.
    EXPECT_FALSE(host.getTransport().lock()->isClientConnected());
    EXPECT_EQ(host.getTransport().lock()->getMaxUnreliableMsgSize(), 0u);

    expectLinkOnlyWhenEnabled<HostMetricsLink>(observersOf(*metrics), linkEnabled, log);
  }
}

TEST_F(EntryClassesTest, AHostWithoutCertificateAndKeyFailsAfterCreatingTheMetrics) {
  struct Case {
    const char* name;
    std::optional<std::string> certPath;
    std::optional<std::string> keyPath;
  };
  const std::vector<Case> cases = {
      {"neither variable set", std::nullopt, std::nullopt},
      {"no key", "/nonexistent/server.crt", std::nullopt},
      {"an empty certificate path", "", "/nonexistent/server.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnvVar certVariable(kCertVariable, c.certPath);
    test::ScopedEnvVar keyVariable(kKeyVariable, c.keyPath);
    log.clear();
    VeltoRemoteHost host(true, true, {"0a1b-22cd"});
    EXPECT_FALSE(host.initialize());
    EXPECT_EQ(handedOut(host), kOnlyMetrics);
    EXPECT_NE(dynamic_cast<ProtoHostMetrics*>(host.getMetrics().lock().get()), nullptr);
    // The link comes after the transport: none was registered.
    EXPECT_TRUE(observersOf(*host.getMetrics().lock()).empty());

    expectOneFacadeError(log, "Failed to initialize transport");
    EXPECT_TRUE(log.contains(kLogError, "TLS components not configured."));
  }
}

TEST_F(EntryClassesTest, AHostWhoseMetricsFileCannotBeOpenedCreatesNothing) {
  provideHostCertificate();
  // The metrics directory cannot be made below a file.
  std::ofstream(tmp.path() / "brightfen") << "in the way";
  VeltoRemoteHost host(true, true, {"0a1b-22cd"});
  EXPECT_FALSE(host.initialize());
  EXPECT_EQ(handedOut(host), kNothing);
  expectOneFacadeError(log, "Failed to create host metrics");
  EXPECT_TRUE(log.contains(kLogError, "Failed to open metrics file."));
}

TEST_F(EntryClassesTest, DestroyingAHostAfterAFailedInitializeReleasesWhatWasCreated) {
  // Once with the metrics still held by the application: they outlive the
  // facade until it lets them go.
  for (const bool applicationHolds : {false, true}) {
    SCOPED_TRACE(applicationHolds ? "application holds the metrics" : "facade alone");
    std::weak_ptr<HostMetrics> weak;
    std::shared_ptr<HostMetrics> held;
    {
      VeltoRemoteHost host(true, true, {"0a1b-22cd"});
      ASSERT_FALSE(host.initialize());
      weak = host.getMetrics();
      if (applicationHolds) held = weak.lock();
    }
    EXPECT_EQ(weak.expired(), !applicationHolds);
    if (held) {
      // Still open: no gzip member has been closed yet.
      EXPECT_EQ(test::readRecordFile(hostMetricsFile()).members, 0u);
      held->LayerCommitStart(RenderedFrameId(8), 1.5f);
      held.reset();
      EXPECT_TRUE(weak.expired());
    }
    // Released metrics have stopped their writer and closed their file with
    // a whole gzip member.
    const test::RecordFile file = test::readRecordFile(hostMetricsFile());
    EXPECT_TRUE(file.complete);
    EXPECT_EQ(file.members, 1u);
  }
}

TEST_F(EntryClassesTest, ASecondHostInitializeReplacesEveryComponent) {
  provideHostCertificate();
  VeltoRemoteHost host(false, true, {});
  ASSERT_TRUE(host.initialize());
  const std::weak_ptr<TransportHost> transport = host.getTransport();
  const std::weak_ptr<VideoEncoder> encoder = host.getEncoder();
  const std::weak_ptr<HostMetrics> metrics = host.getMetrics();
  const std::weak_ptr<AudioEncoder> audioEncoder = host.getAudioEncoder();
  ASSERT_TRUE(host.initialize());
  EXPECT_TRUE(transport.expired());
  EXPECT_TRUE(encoder.expired());
  EXPECT_TRUE(metrics.expired());
  EXPECT_TRUE(audioEncoder.expired());
  ASSERT_EQ(handedOut(host), std::vector<bool>(4, true));
  EXPECT_EQ(observersOf(*host.getMetrics().lock()).size(), 1u);
}

// --- client -----------------------------------------------------------------

TEST_F(EntryClassesTest, ClientGettersAreEmptyBeforeInitialize) {
  VeltoRemoteClient client(std::make_shared<SslContextBuilder>(), (tmp.path() / "client").string(), true);
  EXPECT_EQ(handedOut(client), kNothing);
  // Construction creates nothing: neither the metrics directory nor the
  // decoder's file.
  EXPECT_FALSE(fs::exists(tmp.path() / "client"));
  EXPECT_FALSE(fs::exists(tmp.path() / "output_bitstream.bin"));
}

TEST_F(EntryClassesTest, ClientInitializeCreatesEveryComponentButAnAudioDecoder) {
  struct Case {
    const char* name;
    bool recording;  // a metrics directory, or none
    bool linkEnabled;
  };
  const std::vector<Case> cases = {
      {"recording metrics with the link", true, true},
      {"recording metrics without the link", true, false},
      // No-op metrics never call the link, but it is made and registered.
      {"no-op metrics with the link", false, true},
      {"no-op metrics without the link", false, false},
  };
  const fs::path decoderFile = tmp.path() / "output_bitstream.bin";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(decoderFile) << "from before";
    const fs::path directory = tmp.path() / c.name;
    log.clear();
    VeltoRemoteClient client(std::make_shared<SslContextBuilder>(), c.recording ? directory.string() : "",
                             c.linkEnabled);
    ASSERT_TRUE(client.initialize());
    EXPECT_EQ(handedOut(client), (std::vector<bool>{true, true, false, true}));

    const std::shared_ptr<ClientMetrics> metrics = client.getMetrics().lock();
    if (c.recording) {
      EXPECT_NE(dynamic_cast<ProtoClientMetrics*>(metrics.get()), nullptr);
      EXPECT_TRUE(fs::exists(directory / "client_metrics.dat"));
    } else {
      EXPECT_NE(dynamic_cast<NullClientMetrics*>(metrics.get()), nullptr);
    }
    const std::shared_ptr<TransportClient> transport = client.getTransport().lock();
    EXPECT_NE(dynamic_cast<QuicTransportClient*>(transport.get()), nullptr);
    // Nothing connects yet.
    EXPECT_FALSE(transport->isAttemptingConnect());
    EXPECT_FALSE(transport->isConnected());
    EXPECT_NE(dynamic_cast<MockVideoDecoder*>(client.getDecoder().lock().get()), nullptr);
    // The decoder truncated its file when it was made.
    EXPECT_EQ(fs::file_size(decoderFile), 0u);

    expectLinkOnlyWhenEnabled<ClientMetricsLink>(observersOf(*metrics), c.linkEnabled, log);
  }
}

TEST_F(EntryClassesTest, AClientWhoseMetricsFileCannotBeOpenedCreatesNothing) {
  std::ofstream(tmp.path() / "file") << "in the way";
  VeltoRemoteClient client(std::make_shared<SslContextBuilder>(), (tmp.path() / "file" / "metrics").string(), true);
  EXPECT_FALSE(client.initialize());
  EXPECT_EQ(handedOut(client), kNothing);
  expectOneFacadeError(log, "Failed to create client metrics");
  EXPECT_TRUE(log.contains(kLogError, "Failed to open metrics file."));
  EXPECT_FALSE(fs::exists(tmp.path() / "output_bitstream.bin"));
}

TEST_F(EntryClassesTest, ASecondClientInitializeReplacesEveryComponent) {
  VeltoRemoteClient client(std::make_shared<SslContextBuilder>(), (tmp.path() / "client").string(), true);
  ASSERT_TRUE(client.initialize());
  const std::weak_ptr<TransportClient> transport = client.getTransport();
  const std::weak_ptr<VideoDecoder> decoder = client.getDecoder();
  const std::weak_ptr<ClientMetrics> metrics = client.getMetrics();
  ASSERT_TRUE(client.initialize());
  EXPECT_TRUE(transport.expired());
  EXPECT_TRUE(decoder.expired());
  EXPECT_TRUE(metrics.expired());
  ASSERT_EQ(handedOut(client), (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(observersOf(*client.getMetrics().lock()).size(), 1u);
}

}  // namespace
}  // namespace velto::remote
