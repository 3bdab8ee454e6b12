// The whole road through the two entry classes on loopback, with the GPU
// stand-in behind the encoder and the synthetic renderer in front of it:
// video, audio and upstream messages, both metrics links, the client-UUID
// check, the client's reconnection, the capture of sent messages, and the
// end of both sides while traffic flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bound_ports.h"
#include "filesystem_pkey_provider.h"
#include "gate.h"
#include "hang_guard.h"
#include "log.h"
#include "log_capture.h"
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
namespace {

namespace fs = std::filesystem;

using test::kHangGuard;
constexpr char kAllowedUuid[] = "0a1b-22cd";
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;
constexpr size_t kImages = 2;
constexpr int kAudioSamplesPerChannel = 480;  // 10 ms at 48 kHz

// Waits, without sleeping, until `done` holds; false after the guard.
template <typename Done>
bool spinUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

struct HostEvents {
  int connected = 0;
  int disconnected = 0;
  std::vector<std::string> upstream;  // serialized, the messages that carry an id
  size_t recordBatches = 0;
  std::vector<std::string> clientRecords;  // serialized, from the client's metrics link
  std::string sentBitstream;               // of every frame that send accepted, in order
  std::vector<uint64_t> sentFrames;
  // At each disconnection: whether the facade's other components had all ended.
  std::vector<bool> othersGoneAtDisconnect;
};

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

  void onConnected() override { record([](HostEvents& e) { ++e.connected; }); }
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
  }

  void onFrameEncoded(std::unique_ptr<Video> video, void*) override {
    const std::shared_ptr<TransportHost> host = transport.lock();
    if (!video || !host) return;
    const std::string bitstream = video->encoded_bitstream();
    const uint64_t frameId = video->metadata().rendered_frame_id();
    auto message = std::make_unique<DownstreamMessage>();
    message->set_allocated_video(video.release());
    if (!host->send(std::move(message))) return;
    record([&](HostEvents& e) {
      e.sentBitstream += bitstream;
      e.sentFrames.push_back(frameId);
    });
  }

  // Holds the engine thread in onMessageReceived with the metrics locked.
  test::Gate holdWithMetrics;

 private:
  std::weak_ptr<TransportHost> transport;
  std::weak_ptr<HostMetrics> metrics;
  std::weak_ptr<VideoEncoder> encoder;
  std::weak_ptr<AudioEncoder> audioEncoder;
};

struct ClientEvents {
  int connected = 0;
  int disconnected = 0;
  std::vector<uint64_t> videoFrames;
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

  void onConnected() override { record([](ClientEvents& e) { ++e.connected; }); }
  void onDisconnected(bool) override {
    const bool othersGone = decoder.expired() && metrics.expired();
    record([&](ClientEvents& e) {
      ++e.disconnected;
      e.othersGoneAtDisconnect.push_back(othersGone);
    });
  }
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}
  void onMessageReceived(std::unique_ptr<DownstreamMessage> message) override {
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
        e.decodeResults.push_back(*decoded);
      }
      if (message->has_audio()) e.audio.push_back(message->audio().SerializeAsString());
      if (message->host_frame_metrics_size() > 0) ++e.recordBatches;
      for (const HostFrameMetrics& r : message->host_frame_metrics()) e.hostRecords.push_back(r.SerializeAsString());
    });
  }

  // Holds the message-processing thread with the metrics locked.
  test::Gate holdWithMetrics;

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

// Whether every item of `part` is one of `whole`, each used once. Records
// come from several threads, which may meet the link and another observer
// in different orders.
bool isSubMultiset(std::vector<std::string> part, std::vector<std::string> whole) {
  std::sort(part.begin(), part.end());
  std::sort(whole.begin(), whole.end());
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

std::string readBinaryFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A capture file read from its format alone: records, each the decimal
// digits of a length N and then N bytes of a serialized UpstreamRecord.
struct CaptureFile {
  std::vector<UpstreamRecord> records;
  bool wellFormed = true;  // every byte belongs to a whole record
};

CaptureFile readCapture(const fs::path& path) {
  const std::string bytes = readBinaryFile(path);
  CaptureFile file;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t digitsEnd = at;
    uint64_t length = 0;
    while (digitsEnd < bytes.size() && bytes[digitsEnd] >= '0' && bytes[digitsEnd] <= '9' && digitsEnd - at < 10) {
      length = length * 10 + static_cast<uint64_t>(bytes[digitsEnd] - '0');
      ++digitsEnd;
    }
    UpstreamRecord record;
    if (digitsEnd == at || length == 0 || length > bytes.size() - digitsEnd ||
        !record.ParseFromArray(bytes.data() + digitsEnd, static_cast<int>(length))) {
      file.wellFormed = false;
      break;
    }
    file.records.push_back(std::move(record));
    at = digitsEnd + length;
  }
  return file;
}

std::unique_ptr<Metadata> stereoMetadata(uint64_t frameId) {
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

UpstreamMessage upstreamMessage(uint32_t id) {
  UpstreamMessage message;
  message.set_message_id(id);
  message.mutable_media_events()->set_request_video_bitrate(1000 * id);
  return message;
}

// One host and the clients of a test, in a temporary directory of the
// test's own (the host's metrics and the decoder's file go below it). The
// host's certificate pair is found through the variables; "ca-certs" beside
// it trusts the PKI that issues the clients' certificates.
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TransportFactory::readKeyPairPathsInSharedConfig().certPath.empty()) {
      GTEST_SKIP() << "this machine's shared configuration holds a pair";
    }
    standin::reset();
    const fs::path config = tmp.path() / "host-config";
    fs::create_directories(config);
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

  // Initialises the host facade, its encoders, and starts its transport.
  void startHost(bool verify, std::set<std::string> allowed, bool link = true) {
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

    const std::set<uint16_t> before = test::boundUdpPorts();
    ASSERT_TRUE(host->getTransport().lock()->start("127.0.0.1:0", hostApp));
    port = test::newUdpPort(before);
    ASSERT_NE(port, 0);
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

  // Initialises a client facade with recording metrics and its link, and
  // begins connecting to the host.
  void startClient(const std::optional<std::string>& commonName = "device;UUID=0A1B-22CD;") {
    client = std::make_unique<VeltoRemoteClient>(clientTls(commonName), (tmp.path() / "client-metrics").string(),
                                                 true);
    ASSERT_TRUE(client->initialize());
    clientApp->attach(*client);
    client->getMetrics().lock()->addObserver(clientRecords);
    const std::set<uint16_t> before = test::boundUdpPorts();
    ASSERT_TRUE(client->getTransport().lock()->connect(address(), clientApp));
    clientPort = test::newUdpPort(before);
    ASSERT_NE(clientPort, 0);
  }

  // A transport's socket closes only once its engine has stopped and every
  // thread of it has ended.
  static bool waitUnbound(uint16_t boundPort) {
    return spinUntil([boundPort] { return test::boundUdpPorts().count(boundPort) == 0; });
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // Both sides have heard of connection number `n`.
  bool waitConnected(int n) {
    return clientApp->waitFor([n](const ClientEvents& e) { return e.connected >= n; }, kHangGuard) &&
           hostApp->waitFor([n](const HostEvents& e) { return e.connected >= n; }, kHangGuard);
  }

  void connect() {
    startClient();
    ASSERT_TRUE(waitConnected(1));
  }

  // Frames `first` to `last`: rendered, encoded and sent by the delegate.
  void renderFrames(uint64_t first, uint64_t last) {
    const std::shared_ptr<VideoEncoder> encoder = host->getEncoder().lock();
    for (uint64_t id = first; id <= last; ++id) {
      const size_t index = id % kImages;
      renderer->fill(index, static_cast<uint32_t>(id));
      renderer->advanceRenderDone(id);
      ASSERT_EQ(encoder->encode(index, stereoMetadata(id), nullptr), 0);
    }
  }

  // Audio frames of a tone, each sent in its own message; what was sent.
  std::vector<std::string> sendAudio(int frames) {
    const std::shared_ptr<AudioEncoder> encoder = host->getAudioEncoder().lock();
    const std::shared_ptr<TransportHost> transport = host->getTransport().lock();
    std::vector<std::string> sent;
    std::vector<int16_t> pcm(2 * kAudioSamplesPerChannel);
    for (int frame = 0; frame < frames; ++frame) {
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(((frame * 480 + i / 2) % 100) * 300);
      std::unique_ptr<Audio> audio = encoder->encode(pcm.data(), kAudioSamplesPerChannel);
      EXPECT_NE(audio, nullptr);
      if (!audio) continue;
      sent.push_back(audio->SerializeAsString());
      auto message = std::make_unique<DownstreamMessage>();
      message->set_allocated_audio(audio.release());
      EXPECT_TRUE(transport->send(std::move(message)));
    }
    return sent;
  }

  // Upstream messages `first` to `last`, sent reliably; what was sent. The
  // client refuses a message while its stream's queue is full, so a few at a
  // time go out and reach the host before the next ones.
  std::vector<std::string> sendUpstream(uint32_t first, uint32_t last) {
    constexpr size_t kWindow = 4;
    const std::shared_ptr<TransportClient> transport = client->getTransport().lock();
    const size_t before = hostApp->snapshot().upstream.size();
    std::vector<std::string> sent;
    for (uint32_t id = first; id <= last; ++id) {
      const UpstreamMessage message = upstreamMessage(id);
      EXPECT_TRUE(transport->send(message));
      sent.push_back(message.SerializeAsString());
      if (sent.size() % kWindow != 0 && id != last) continue;
      const size_t arrived = before + sent.size();
      EXPECT_TRUE(hostApp->waitFor([&](const HostEvents& e) { return e.upstream.size() >= arrived; }, kHangGuard));
    }
    return sent;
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
  uint16_t port = 0;        // the host's
  uint16_t clientPort = 0;  // the last client's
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

TEST_F(EndToEndTest, VideoAudioAndUpstreamMessagesArriveWholeAndInOrderAndBothLinksDeliverRecords) {
  startHost(true, {kAllowedUuid});
  connect();
  constexpr uint64_t kFrames = 60;
  renderFrames(1, kFrames);
  const std::vector<std::string> audio = sendAudio(40);
  const std::vector<std::string> upstream = sendUpstream(1, 40);

  ASSERT_TRUE(clientApp->waitFor(
      [&](const ClientEvents& e) { return e.videoFrames.size() == kFrames && e.audio.size() == audio.size(); },
      kHangGuard));
  ASSERT_TRUE(hostApp->waitFor([&](const HostEvents& e) { return e.upstream.size() == upstream.size(); },
                               kHangGuard));
  // Each link sends a batch once the next record no longer fits: 60 frames
  // give each side records for several batches.
  ASSERT_TRUE(hostApp->waitFor([](const HostEvents& e) { return e.recordBatches > 0; }, kHangGuard));
  ASSERT_TRUE(clientApp->waitFor([](const ClientEvents& e) { return e.recordBatches > 0; }, kHangGuard));

  const HostEvents hostSaw = hostApp->snapshot();
  const ClientEvents clientSaw = clientApp->snapshot();
  std::vector<uint64_t> frames(kFrames);
  for (uint64_t i = 0; i < kFrames; ++i) frames[i] = i + 1;
  EXPECT_EQ(hostSaw.sentFrames, frames);
  EXPECT_EQ(clientSaw.videoFrames, frames);
  EXPECT_EQ(clientSaw.decodeResults, std::vector<int>(kFrames, 0));
  EXPECT_EQ(clientSaw.audio, audio);
  EXPECT_EQ(hostSaw.upstream, upstream);

  // The decoder's file is complete once the client has gone.
  client.reset();
  EXPECT_EQ(readBinaryFile(tmp.path() / "output_bitstream.bin"), hostSaw.sentBitstream);
  EXPECT_FALSE(hostSaw.sentBitstream.empty());

  // Every record that reached the peer is one that this side's metrics
  // showed (all shown once both sides have ended: a reporting thread may
  // reach the link before the other observer).
  host.reset();
  EXPECT_FALSE(hostSaw.clientRecords.empty());
  EXPECT_TRUE(isSubMultiset(hostSaw.clientRecords, clientRecords->snapshot()));
  EXPECT_FALSE(clientSaw.hostRecords.empty());
  EXPECT_TRUE(isSubMultiset(clientSaw.hostRecords, hostRecords->snapshot()));
}

TEST_F(EndToEndTest, OnlyClientsWhoseCertificateNamesAnAllowedUuidGetIn) {
  struct Case {
    const char* name;
    bool verify;
    std::set<std::string> allowed;
    std::optional<std::string> commonName;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"a listed UUID in other letter case", true, {kAllowedUuid}, "device;UUID=0A1B-22CD;", true},
      {"an unlisted UUID", true, {kAllowedUuid}, "device;UUID=0a1b-22ce;", false},
      {"a certificate without a UUID", true, {kAllowedUuid}, "device", false},
      {"an empty set", true, {}, "device;UUID=0a1b-22cd;", false},
      {"without verification the set is not used", false, {kAllowedUuid}, "device;UUID=ffff;", true},
      {"without verification no certificate is needed", false, {kAllowedUuid}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostApp = std::make_shared<HostApp>();
    clientApp = std::make_shared<ClientApp>();
    startHost(c.verify, c.allowed);
    log.clear();
    startClient(c.commonName);
    if (c.admitted) {
      ASSERT_TRUE(waitConnected(1));
      const std::vector<std::string> sent = sendUpstream(1, 1);
      ASSERT_TRUE(hostApp->waitFor([](const HostEvents& e) { return !e.upstream.empty(); }, kHangGuard));
      EXPECT_EQ(hostApp->snapshot().upstream, sent);
    } else {
      // Refused at each attempt: the client tries again a second later.
      ASSERT_TRUE(log.waitFor("UUID verification failed for certificate with subject=", 2, kHangGuard));
      EXPECT_EQ(hostApp->snapshot().connected, 0);
      EXPECT_EQ(clientApp->snapshot().connected, 0);
      EXPECT_FALSE(client->getTransport().lock()->isConnected());
    }
    client.reset();
    host.reset();
    renderer.reset();
  }
}

TEST_F(EndToEndTest, TheClientReconnectsByItselfWhenTheHostStopsAndStartsAgain) {
  startHost(true, {kAllowedUuid});
  connect();
  const std::vector<std::string> before = sendUpstream(1, 2);

  const std::shared_ptr<TransportHost> transport = host->getTransport().lock();
  ASSERT_TRUE(transport->stop());
  ASSERT_TRUE(clientApp->waitFor([](const ClientEvents& e) { return e.disconnected == 1; }, kHangGuard));
  EXPECT_EQ(hostApp->snapshot().disconnected, 1);

  ASSERT_TRUE(transport->start(address(), hostApp));
  ASSERT_TRUE(waitConnected(2));
  std::vector<std::string> sent = before;
  for (const std::string& message : sendUpstream(3, 4)) sent.push_back(message);
  EXPECT_EQ(hostApp->snapshot().upstream, sent);
  renderFrames(1, 3);
  ASSERT_TRUE(clientApp->waitFor([](const ClientEvents& e) { return e.videoFrames.size() == 3; }, kHangGuard));
  EXPECT_EQ(clientApp->snapshot().decodeResults, std::vector<int>(3, 0));
}

TEST_F(EndToEndTest, TheCaptureHoldsEveryUpstreamMessageThatTheClientSent) {
  startHost(true, {kAllowedUuid});
  const fs::path capture = tmp.path() / "capture.bin";
  const uint64_t startNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  VeltoRemoteClient::enableProtoCapture(capture.string());
  connect();
  // Video makes the client's link send records too, from its own thread.
  renderFrames(1, 100);
  std::vector<std::string> sent = sendUpstream(1, 6);
  const std::shared_ptr<TransportClient> transport = client->getTransport().lock();
  for (uint32_t id = 7; id <= 8; ++id) {
    const UpstreamMessage message = upstreamMessage(id);
    if (transport->sendUnreliably(message)) sent.push_back(message.SerializeAsString());
  }
  // The link captures a batch after sending it: of the batches that the
  // host has, all but perhaps the last were captured before this point.
  ASSERT_TRUE(hostApp->waitFor([](const HostEvents& e) { return e.recordBatches >= 2; }, kHangGuard));
  const size_t batchesReceived = hostApp->snapshot().recordBatches;
  VeltoRemoteClient::disableProtoCapture();
  // Sent after the capture stopped: not in the file.
  sendUpstream(9, 9);
  const uint64_t endNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());

  const CaptureFile file = readCapture(capture);
  ASSERT_TRUE(file.wellFormed);
  std::vector<std::string> captured;
  size_t batches = 0;
  uint64_t previousNs = startNs;
  for (const UpstreamRecord& record : file.records) {
    EXPECT_GE(record.messagetime(), previousNs);
    EXPECT_LE(record.messagetime(), endNs);
    previousNs = record.messagetime();
    if (record.message().message_id() != 0) {
      captured.push_back(record.message().SerializeAsString());
    } else {
      EXPECT_GT(record.message().client_frame_metrics_size(), 0);
      ++batches;
    }
  }
  EXPECT_EQ(captured, sent);
  // The link's batches were captured too.
  EXPECT_GE(batches, batchesReceived - 1);
}

// Host, client, the renderer, the audio and the upstream messages all keep
// going, each on a thread of its own, while the facades are destroyed one
// after the other; each thread ends when what it uses has gone.
TEST_F(EndToEndTest, BothFacadesEndCleanlyInEitherOrderWhileTrafficFlows) {
  for (const bool hostFirst : {true, false}) {
    SCOPED_TRACE(hostFirst ? "host first" : "client first");
    hostApp = std::make_shared<HostApp>();
    clientApp = std::make_shared<ClientApp>();
    startHost(true, {kAllowedUuid});
    connect();

    const std::weak_ptr<VideoEncoder> encoder = host->getEncoder();
    const std::weak_ptr<AudioEncoder> audioEncoder = host->getAudioEncoder();
    const std::weak_ptr<TransportHost> hostTransport = host->getTransport();
    const std::weak_ptr<TransportClient> clientTransport = client->getTransport();
    std::thread rendering([&] {
      for (uint64_t id = 1;; ++id) {
        const std::shared_ptr<VideoEncoder> held = encoder.lock();
        if (!held) return;
        renderer->fill(id % kImages, static_cast<uint32_t>(id));
        renderer->advanceRenderDone(id);
        held->encode(id % kImages, stereoMetadata(id), nullptr);
      }
    });
    std::thread audio([&] {
      std::vector<int16_t> pcm(2 * kAudioSamplesPerChannel, 100);
      for (;;) {
        const std::shared_ptr<AudioEncoder> held = audioEncoder.lock();
        const std::shared_ptr<TransportHost> transport = hostTransport.lock();
        if (!held || !transport) return;
        auto message = std::make_unique<DownstreamMessage>();
        message->set_allocated_audio(held->encode(pcm.data(), kAudioSamplesPerChannel).release());
        transport->send(std::move(message));
      }
    });
    std::thread upstream([&] {
      for (uint32_t id = 1;; ++id) {
        {
          const std::shared_ptr<TransportClient> transport = clientTransport.lock();
          if (!transport) return;
          transport->send(upstreamMessage(id));
          transport->sendUnreliably(upstreamMessage(id));
        }
        // Paced by the host, so that a full queue does not refuse message
        // after message; for at most a second once the host has gone.
        hostApp->waitFor([id](const HostEvents& e) { return e.upstream.size() >= id; }, std::chrono::seconds(1));
      }
    });
    // Flowing both ways, with metrics records in both directions.
    EXPECT_TRUE(clientApp->waitFor(
        [](const ClientEvents& e) { return e.videoFrames.size() > 20 && !e.audio.empty() && e.recordBatches > 0; },
        kHangGuard));
    EXPECT_TRUE(hostApp->waitFor([](const HostEvents& e) { return e.upstream.size() > 20 && e.recordBatches > 0; },
                                 kHangGuard));

    if (hostFirst) {
      host.reset();
      client.reset();
    } else {
      client.reset();
      host.reset();
    }
    rendering.join();
    audio.join();
    upstream.join();
    EXPECT_TRUE(encoder.expired());
    EXPECT_TRUE(hostTransport.expired());
    EXPECT_TRUE(clientTransport.expired());
    EXPECT_TRUE(waitUnbound(port));
    EXPECT_TRUE(waitUnbound(clientPort));
    renderer.reset();
  }
}

// Each facade releases its transport last: when the transport's end tells
// the application that the connection is gone, every other component of
// that side has already ended.
TEST_F(EndToEndTest, EachFacadeReleasesItsTransportLast) {
  for (const bool hostSide : {true, false}) {
    SCOPED_TRACE(hostSide ? "host" : "client");
    hostApp = std::make_shared<HostApp>();
    clientApp = std::make_shared<ClientApp>();
    startHost(true, {kAllowedUuid});
    connect();
    if (hostSide) {
      host.reset();
      EXPECT_EQ(hostApp->snapshot().othersGoneAtDisconnect, std::vector<bool>{true});
    } else {
      client.reset();
      EXPECT_EQ(clientApp->snapshot().othersGoneAtDisconnect, std::vector<bool>{true});
    }
    client.reset();
    host.reset();
    renderer.reset();
  }
}

// A metrics object that one of the transport's own threads releases last,
// because the application held it there while the facade let it go (at its
// destruction, or when a second initialize() replaced it): the metrics,
// their link and the transport all end, and the facade's call returns.
TEST_F(EndToEndTest, MetricsReleasedLastOnATransportThreadEndCleanly) {
  struct Case {
    const char* name;
    bool hostSide;  // the host's engine thread holds them, else the client's message thread
    bool replace;   // initialize() again instead of destroying the facade
  };
  const std::vector<Case> cases = {
      {"host destroyed", true, false},
      {"client destroyed", false, false},
      {"host initialised again", true, true},
      {"client initialised again", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hostApp = std::make_shared<HostApp>();
    clientApp = std::make_shared<ClientApp>();
    startHost(true, {kAllowedUuid});
    connect();

    std::weak_ptr<void> metrics;
    std::weak_ptr<void> transport;
    test::Gate& hold = c.hostSide ? hostApp->holdWithMetrics : clientApp->holdWithMetrics;
    hold.arm();
    if (c.hostSide) {
      metrics = host->getMetrics();
      transport = host->getTransport();
      // The client's first record batch holds the host's engine thread.
      const std::shared_ptr<ClientMetrics> clientMetrics = client->getMetrics().lock();
      for (uint64_t id = 1; id <= 300; ++id) clientMetrics->FrameDecodeStart(RenderedFrameId(id));
    } else {
      metrics = client->getMetrics();
      transport = client->getTransport();
      renderFrames(1, 1);
    }
    ASSERT_TRUE(hold.waitHeld(kHangGuard));
    VeltoRemote& facade = c.hostSide ? static_cast<VeltoRemote&>(*host) : *client;
    std::unique_ptr<VeltoRemote> owned;
    if (!c.replace) owned = c.hostSide ? std::unique_ptr<VeltoRemote>(std::move(host)) : std::move(client);
    auto released = std::async(std::launch::async, [&] {
      if (c.replace) return facade.initialize();
      owned.reset();
      return true;
    });
    // Until the facade has let everything go, leaving the held thread's
    // reference to the metrics as the last: the call has returned, or it
    // waits inside the transport's destruction for the held thread.
    ASSERT_TRUE(spinUntil([&] {
      return released.wait_for(std::chrono::seconds(0)) == std::future_status::ready || transport.expired();
    }));
    EXPECT_EQ(metrics.use_count(), 1);
    hold.open();
    ASSERT_EQ(released.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_TRUE(released.get());
    ASSERT_TRUE(waitUnbound(c.hostSide ? port : clientPort));
    EXPECT_TRUE(metrics.expired());
    EXPECT_TRUE(transport.expired());
    client.reset();
    host.reset();
    renderer.reset();
  }
}

}  // namespace
}  // namespace velto::remote
