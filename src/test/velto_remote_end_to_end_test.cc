// The whole road through the two entry classes on loopback, with the GPU
// stand-in behind the encoder and the synthetic renderer in front of it:
// video, audio and upstream messages, both metrics links, the client-UUID
// check, the client's reconnection, the capture of sent messages, and the
// end of both sides while traffic flows.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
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
#include "gate.h"
#include "hang_guard.h"
#include "log.h"
#include "velto_remote_fixtures.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;

using test::kHangGuard;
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

UpstreamMessage upstreamMessage(uint32_t id) {
  UpstreamMessage message;
  message.set_message_id(id);
  message.mutable_media_events()->set_request_video_bitrate(1000 * id);
  return message;
}

// The end-to-end cases on loopback, each transport on a port of the
// kernel's choosing.
class EndToEndTest : public FacadeTest {
 protected:
  // Initialises the host facade and its encoders, and starts its transport.
  void startHost(bool verify, std::set<std::string> allowed, bool link = true) {
    makeHost(verify, std::move(allowed), link);
    if (HasFatalFailure()) return;
    const test::UdpSockets before = test::boundUdpSockets();
    ASSERT_TRUE(host->getTransport().lock()->start("127.0.0.1:0", hostApp));
    port = test::newUdpPort(before);
    ASSERT_NE(port, 0);
  }

  // Initialises a client facade and begins connecting to the host.
  void startClient(const std::optional<std::string>& commonName = std::string(kAllowedCommonName)) {
    makeClient(commonName);
    if (HasFatalFailure()) return;
    const test::UdpSockets before = test::boundUdpSockets();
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

  void connect() {
    startClient();
    ASSERT_TRUE(waitConnected(1));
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

  uint16_t port = 0;        // the host's
  uint16_t clientPort = 0;  // the last client's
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

// The kernel's id of the calling thread.
pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool taskAlive(pid_t tid) { return fs::exists("/proc/self/task/" + std::to_string(tid)); }

// An application that leaves on a message destroys its facade from inside
// onMessageReceived, on the client's message-processing thread.
TEST_F(EndToEndTest, AClientDestroyedFromInsideOnMessageReceivedLeavesAndItsThreadEnds) {
  startHost(true, {kAllowedUuid});
  connect();
  auto destroyedOn = std::make_shared<std::promise<pid_t>>();
  std::future<pid_t> destroyed = destroyedOn->get_future();
  clientApp->afterMessage.set([this, destroyedOn] {
    client.reset();
    destroyedOn->set_value(threadId());
  });
  sendAudio(1);
  ASSERT_EQ(destroyed.wait_for(kHangGuard), std::future_status::ready);
  const pid_t thread = destroyed.get();

  EXPECT_EQ(clientApp->snapshot().disconnected, 1);
  ASSERT_TRUE(hostApp->waitFor([](const HostEvents& e) { return e.disconnected == 1; }, kHangGuard));
  EXPECT_TRUE(waitUnbound(clientPort));
  EXPECT_TRUE(spinUntil([thread] { return !taskAlive(thread); }));
  // The host goes on serving the next client.
  startClient();
  ASSERT_TRUE(waitConnected(2));
  const std::vector<std::string> sent = sendUpstream(1, 2);
  EXPECT_EQ(hostApp->snapshot().upstream, sent);
}

// A host application that leaves on a message, from inside
// onMessageReceived on the host's engine thread: stop is refused there, and
// destroying the facade closes the connection and ends the engine once the
// callback has returned.
TEST_F(EndToEndTest, InsideOnMessageReceivedTheHostRefusesStopAndEndsWhenItsFacadeIsDestroyed) {
  startHost(true, {kAllowedUuid});
  connect();
  const std::shared_ptr<TransportClient> transport = client->getTransport().lock();
  auto run = [&](std::function<void()> action) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    hostApp->afterMessage.set([done, action = std::move(action)] {
      action();
      done->set_value();
    });
    EXPECT_TRUE(transport->send(upstreamMessage(1)));
    test::finishWithinHangGuard("an action inside onMessageReceived", [&] { returned.get(); });
  };

  bool stopped = true;
  run([&] { stopped = host->getTransport().lock()->stop(); });
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(log.contains(kLogError, "Called from inside a delegate callback, which stopping would wait for"));
  EXPECT_EQ(sendUpstream(2, 3).size(), 2u);
  EXPECT_EQ(hostApp->snapshot().disconnected, 0);

  run([this] { host.reset(); });
  EXPECT_TRUE(log.contains(kLogError, "Destroyed from inside a delegate callback"));
  ASSERT_TRUE(clientApp->waitFor([](const ClientEvents& e) { return e.disconnected == 1; }, kHangGuard));
  EXPECT_TRUE(waitUnbound(port));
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
    EXPECT_TRUE(waitUnbound(port));
    EXPECT_TRUE(waitUnbound(clientPort));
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
