// The two entry classes as an application uses them, for the tests that run
// a host and a client through them: the host application, which sends every
// encoded frame from the encoder's delegate; the client application, which
// decodes every frame it gets; and a fixture that sets up both facades with
// the GPU stand-in behind the encoder and the synthetic renderer in front of
// it. The host's certificate pair is found through the variables; "ca-certs"
// beside it trusts the PKI that issues the clients' certificates.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "filesystem_pkey_provider.h"
#include "gate.h"
#include "hang_guard.h"
#include "log_capture.h"
#include "one_shot_hook.h"
#include "quic/ssl_context_builder.h"
#include "recording_metrics.h"
#include "renderer_fixture.h"
#include "scoped_env.h"
#include "scoped_tmp_dir.h"
#include "standin_control.h"
#include "test_certificates.h"
#include "transport_factory.h"
#include "velto_remote.h"

namespace velto::remote {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

inline constexpr char kAllowedUuid[] = "0a1b-22cd";
inline constexpr char kAllowedCommonName[] = "device;UUID=0A1B-22CD;";
inline constexpr uint32_t kWidth = 64;
inline constexpr uint32_t kHeight = 32;
inline constexpr size_t kImages = 2;

struct HostEvents {
  int connected = 0;
  std::vector<SteadyTime> connectedAt;
  int disconnected = 0;
  std::vector<std::string> upstream;  // serialized, the messages that carry an id
  size_t recordBatches = 0;
  std::vector<std::string> clientRecords;  // serialized, from the client's metrics link
  std::string sentBitstream;               // of every frame that send accepted, in order
  std::vector<uint64_t> sentFrames;
  std::vector<SteadyTime> sentAt;  // when send was called for each of sentFrames
  // At each disconnection: whether the facade's other components had all ended.
  std::vector<bool> othersGoneAtDisconnect;
};

// A connection that either side's application heard of.
template <typename Events>
void noteConnected(Events& e, SteadyTime at) {
  ++e.connected;
  e.connectedAt.push_back(at);
}

// The host application: it sends every encoded frame on the transport from
// the encoder's delegate, and appends the client's metrics records to its
// own metrics, as a host application does.
class HostApp : public TransportHost::Delegate, public VideoEncoder::Delegate, public test::EventLog<HostEvents> {
 public:
  void attach(const VeltoRemoteHost& host) {
    transport = host.getTransport();
    metrics = host.getMetrics();
    encoder = host.getEncoder();
    audioEncoder = host.getAudioEncoder();
  }

  void onConnected() override { record([at = SteadyClock::now()](HostEvents& e) { noteConnected(e, at); }); }
  void onDisconnected() override {
    const bool othersGone = metrics.expired() && encoder.expired() && audioEncoder.expired();
    record([&](HostEvents& e) {
      ++e.disconnected;
      e.othersGoneAtDisconnect.push_back(othersGone);
    });
  }
  void onMessageReceived(const UpstreamMessage& message) override {
    if (message.client_frame_metrics_size() > 0) {
      if (const std::shared_ptr<HostMetrics> sink = metrics.lock()) {
        for (const ClientFrameMetrics& r : message.client_frame_metrics()) sink->appendClientFrameMetrics(r);
        holdWithMetrics.pass();
      }
    }
    record([&](HostEvents& e) {
      if (message.message_id() != 0) e.upstream.push_back(message.SerializeAsString());
      if (message.client_frame_metrics_size() > 0) ++e.recordBatches;
      for (const ClientFrameMetrics& r : message.client_frame_metrics()) e.clientRecords.push_back(r.SerializeAsString());
    });
    afterMessage.run();
  }

  void onFrameEncoded(std::unique_ptr<Video> video, void*) override {
    const std::shared_ptr<TransportHost> host = transport.lock();
    if (!video || !host) return;
    const std::string bitstream = video->encoded_bitstream();
    const uint64_t frameId = video->metadata().rendered_frame_id();
    auto message = std::make_unique<DownstreamMessage>();
    message->set_allocated_video(video.release());
    const SteadyTime at = SteadyClock::now();
    if (!host->send(std::move(message))) return;
    record([&](HostEvents& e) {
      e.sentBitstream += bitstream;
      e.sentFrames.push_back(frameId);
      e.sentAt.push_back(at);
    });
  }

  // Holds the engine thread in onMessageReceived with the metrics locked.
  test::Gate holdWithMetrics;
  // Runs inside the next onMessageReceived, once it has been handled.
  test::OneShotHook afterMessage;

 private:
  std::weak_ptr<TransportHost> transport;
  std::weak_ptr<HostMetrics> metrics;
  std::weak_ptr<VideoEncoder> encoder;
  std::weak_ptr<AudioEncoder> audioEncoder;
};

struct ClientEvents {
  int connected = 0;
  std::vector<SteadyTime> connectedAt;
  int disconnected = 0;
  std::vector<uint64_t> videoFrames;
  std::vector<SteadyTime> videoAt;  // when the delegate got each of videoFrames
  std::vector<int> decodeResults;
  std::vector<std::string> audio;  // serialized
  size_t recordBatches = 0;
  std::vector<std::string> hostRecords;  // serialized, from the host's metrics link
  // At each disconnection: whether the facade's other components had all ended.
  std::vector<bool> othersGoneAtDisconnect;
};

// The client application: it hands every frame to the decoder and reports
// its decode events, and appends the host's records, as a display device's
// application does.
class ClientApp : public TransportClient::Delegate, public test::EventLog<ClientEvents> {
 public:
  void attach(const VeltoRemoteClient& client) {
    decoder = client.getDecoder();
    metrics = client.getMetrics();
  }

  void onConnected() override { record([at = SteadyClock::now()](ClientEvents& e) { noteConnected(e, at); }); }
  void onDisconnected(bool) override {
    const bool othersGone = decoder.expired() && metrics.expired();
    record([&](ClientEvents& e) {
      ++e.disconnected;
      e.othersGoneAtDisconnect.push_back(othersGone);
    });
  }
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}
  void onMessageReceived(std::unique_ptr<DownstreamMessage> message) override {
    const SteadyTime arrived = SteadyClock::now();
    const std::shared_ptr<ClientMetrics> sink = metrics.lock();
    if (sink) {
      for (const HostFrameMetrics& r : message->host_frame_metrics()) sink->appendHostFrameMetrics(r);
    }
    holdWithMetrics.pass();
    std::optional<int> decoded;
    const uint64_t frameId = message->video().metadata().rendered_frame_id();
    if (message->has_video()) {
      if (sink) sink->FrameDecodeStart(RenderedFrameId(frameId));
      if (const std::shared_ptr<VideoDecoder> videoDecoder = decoder.lock()) {
        decoded = videoDecoder->decode(std::unique_ptr<Video>(message->release_video()));
      }
      if (sink) sink->FrameDecodeEnd(RenderedFrameId(frameId));
    }
    record([&](ClientEvents& e) {
      if (decoded) {
        e.videoFrames.push_back(frameId);
        e.videoAt.push_back(arrived);
        e.decodeResults.push_back(*decoded);
      }
      if (message->has_audio()) e.audio.push_back(message->audio().SerializeAsString());
      if (message->host_frame_metrics_size() > 0) ++e.recordBatches;
      for (const HostFrameMetrics& r : message->host_frame_metrics()) e.hostRecords.push_back(r.SerializeAsString());
    });
    afterMessage.run();
  }

  // Holds the message-processing thread with the metrics locked.
  test::Gate holdWithMetrics;
  // Runs inside the next onMessageReceived, once it has been handled.
  test::OneShotHook afterMessage;

 private:
  std::weak_ptr<VideoDecoder> decoder;
  std::weak_ptr<ClientMetrics> metrics;
};

// Every record that a side's metrics show their observers, serialized.
template <typename Observer, typename Record>
class RecordCollector : public Observer, public test::EventLog<std::vector<std::string>> {
 public:
  void observe(const Record& r) override {
    record([&](std::vector<std::string>& records) { records.push_back(r.SerializeAsString()); });
  }
};
using ClientRecordCollector = RecordCollector<ClientFrameStatsObserver, ClientFrameMetrics>;
using HostRecordCollector = RecordCollector<HostFrameStatsObserver, HostFrameMetrics>;

inline std::unique_ptr<Metadata> stereoMetadata(uint64_t frameId) {
  auto metadata = std::make_unique<Metadata>();
  metadata->set_rendered_frame_id(frameId);
  metadata->mutable_display_time()->set_timepoint_ns(1000000 * frameId);
  for (int view = 0; view < 2; ++view) {
    RgbFrame* frame = metadata->add_views()->mutable_rgb_frame();
    frame->set_width(kWidth);
    frame->set_height(kHeight);
  }
  return metadata;
}

// One host and the clients of a test, in a temporary directory of the
// test's own (the host's metrics and the decoder's file go below it).
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TransportFactory::readKeyPairPathsInSharedConfig().certPath.empty()) {
      GTEST_SKIP() << "this machine's shared configuration holds a pair";
    }
    standin::reset();
    const std::filesystem::path config = tmp.path() / "host-config";
    std::filesystem::create_directories(config);
    pki.writeTrustDirectory((config / "ca-certs").string());
    const test::CertificateFiles files = pki.issueLeaf(std::string("host")).writeFiles(config.string(), "server");
    cert.emplace("VX_TRANSPORT_CERT_PATH", files.certPath);
    key.emplace("VX_TRANSPORT_PKEY_PATH", files.keyPath);
    trustDir = pki.writeTrustDirectory((tmp.path() / "client-trust").string());
  }

  void TearDown() override {
    hostApp->holdWithMetrics.open();
    clientApp->holdWithMetrics.open();
    client.reset();
    host.reset();
    renderer.reset();
    EXPECT_TRUE(standin::violations().empty());
  }

  // Initialises the host facade, its encoders and the renderer that feeds
  // the video encoder; the transport is not started.
  void makeHost(bool verify, std::set<std::string> allowed, bool link = true) {
    host = std::make_unique<VeltoRemoteHost>(verify, link, std::move(allowed));
    ASSERT_TRUE(host->initialize());
    hostApp->attach(*host);
    host->getMetrics().lock()->addObserver(hostRecords);

    VideoCodecSettings video;
    video.codec = VideoCodec::kHEVC;
    video.width = kWidth;
    video.height = kHeight;
    const std::shared_ptr<VideoEncoder> encoder = host->getEncoder().lock();
    ASSERT_TRUE(encoder->initialize(video, hostApp, nullptr));
    renderer = std::make_unique<standin::RendererFixture>(kWidth, kHeight, kImages);
    int renderDone = renderer->exportRenderDone();
    int presentDone = renderer->exportPresentDone();
    ASSERT_TRUE(encoder->importVulkanTargets(renderer->exportTargets(), renderDone, presentDone));
    ASSERT_TRUE(host->getAudioEncoder().lock()->initialize(AudioCodecSettings{AudioCodec::kOpus, 48000, 2}));
  }

  // A client TLS configuration that trusts the host's PKI and presents a
  // certificate with `commonName`, or none.
  std::shared_ptr<SslContextBuilder> clientTls(const std::optional<std::string>& commonName) {
    auto builder = std::make_shared<SslContextBuilder>();
    builder->setVerifyCert(true).setVerifyLocation(trustDir).setPKeyProvider(provider);
    if (commonName) {
      const test::CertificateFiles files =
          pki.issueLeaf(*commonName).writeFiles(tmp.path().string(), "client" + std::to_string(++clients));
      builder->setCertLocation(files.certPath).setPrivateKeyLocation(files.keyPath);
    }
    return builder;
  }

  // Initialises a client facade with recording metrics and its link;
  // nothing connects yet.
  void makeClient(const std::optional<std::string>& commonName = std::string(kAllowedCommonName)) {
    client = std::make_unique<VeltoRemoteClient>(clientTls(commonName), (tmp.path() / "client-metrics").string(),
                                                 true);
    ASSERT_TRUE(client->initialize());
    clientApp->attach(*client);
    client->getMetrics().lock()->addObserver(clientRecords);
  }

  // Both sides have heard of connection number `n`.
  bool waitConnected(int n, std::chrono::seconds guard = test::kHangGuard) {
    return clientApp->waitFor([n](const ClientEvents& e) { return e.connected >= n; }, guard) &&
           hostApp->waitFor([n](const HostEvents& e) { return e.connected >= n; }, guard);
  }

  // Renders frame `id` into one of the images and has the encoder encode
  // it; the host application sends what comes out. The encoder's result.
  int renderFrame(uint64_t id) {
    const size_t index = id % kImages;
    renderer->fill(index, static_cast<uint32_t>(id));
    renderer->advanceRenderDone(id);
    return host->getEncoder().lock()->encode(index, stereoMetadata(id), nullptr);
  }

  // Frames `first` to `last`, one after the other.
  void renderFrames(uint64_t first, uint64_t last) {
    for (uint64_t id = first; id <= last; ++id) ASSERT_EQ(renderFrame(id), 0);
  }

  // Outlives every thread of the components.
  test::LogCapture log;
  test::ScopedTmpDir tmp;
  test::TestPki pki;
  std::optional<test::ScopedEnvVar> cert;
  std::optional<test::ScopedEnvVar> key;
  std::string trustDir;
  // Contexts keep the provider's raw pointer: it outlives every client.
  const std::shared_ptr<PKeyProvider> provider = std::make_shared<FilesystemPKeyProvider>();
  int clients = 0;
  std::shared_ptr<HostApp> hostApp = std::make_shared<HostApp>();
  std::shared_ptr<ClientApp> clientApp = std::make_shared<ClientApp>();
  std::shared_ptr<HostRecordCollector> hostRecords = std::make_shared<HostRecordCollector>();
  std::shared_ptr<ClientRecordCollector> clientRecords = std::make_shared<ClientRecordCollector>();
  // The encoder's imports refer to the renderer's memory: it goes after the
  // host.
  std::unique_ptr<standin::RendererFixture> renderer;
  std::unique_ptr<VeltoRemoteHost> host;
  std::unique_ptr<VeltoRemoteClient> client;
};

}  // namespace velto::remote
