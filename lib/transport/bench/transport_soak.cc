// Soak: a host process and a client process in two network namespaces of
// their own, joined by a veth pair at 1% loss both ways. The host streams
// 40 Mbit/s of video (60 frames a second) through the host transport; the
// client receives it on a client engine and sends 60 upstream messages a
// second back. Every 10 s the driver records the resident set size and the
// open descriptors of both processes.
//
//   transport_soak run SECONDS CSV   the driver (root): prints and writes
//                                    one line per sample
//   transport_soak host DIR          (started by the driver)
//   transport_soak client DIR        (started by the driver)
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "fault_network.h"
#include "filesystem_pkey_provider.h"
#include "null_metrics.h"
#include "quic/quic_engine.h"
#include "quic/quic_engine_factory.h"
#include "quic/ssl_context_builder.h"
#include "quic_transport_base.h"
#include "quic_transport_host.h"
#include "test_certificates.h"

namespace velto::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kPort = 4433;  // the namespaces are the soak's own
// Integer division gives 83,333 bytes of video a frame; at 60 frames a second that is just under
// 40 Mbit/s, before any protocol overhead.
constexpr size_t kFrameBytes = 40'000'000 / 8 / 60;
constexpr auto kFramePeriod = std::chrono::microseconds(16667);
constexpr auto kSamplePeriod = 10s;

// The driver ends a side by closing its standard input.
bool stopping() {
  // A zero time-out makes this a check that never blocks, so the frame loops can call it on every
  // pass.
  pollfd in{0, POLLIN, 0};
  if (::poll(&in, 1, 0) <= 0) return false;
  char c;
  // End of file reads as 0 bytes and means stop. A byte that does arrive is consumed and the side
  // carries on.
  return ::read(0, &c, 1) <= 0;
}

// Counters that a side publishes for the driver, written in whole.
void writeStatus(const fs::path& file, uint64_t a, uint64_t b, uint64_t c) {
  const fs::path temporary = file.string() + ".new";
  {
    // The inner scope closes the stream, and so flushes it, before the rename. The rename then
    // replaces the old file in one step, so the driver reads either the previous line or the new
    // one, never half of one.
    std::ofstream out(temporary);
    out << a << ' ' << b << ' ' << c << '\n';
  }
  fs::rename(temporary, file);
}

// One provider for the whole process, made on the first call and shared by later ones.
std::shared_ptr<PKeyProvider> keyProvider() {
  static const auto provider = std::make_shared<FilesystemPKeyProvider>();
  return provider;
}

// The counters are atomic because the transport's callbacks raise them while the loop in runHost
// reads them.
class HostSide : public TransportHost::Delegate {
 public:
  void onConnected() override { ++connections; }
  void onMessageReceived(const UpstreamMessage&) override { ++upstream; }
  void onDisconnected() override {}

  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> upstream{0};
};

int runHost(const fs::path& dir) {
  auto builder = std::make_shared<SslContextBuilder>();
  builder->setCertLocation((dir / "server.crt").string())
      .setPrivateKeyLocation((dir / "server.key").string())
      .setPKeyProvider(keyProvider());
  auto metrics = std::make_shared<NullHostMetrics>();
  QuicTransportHost host(std::make_unique<QuicEngineFactory>(std::move(builder)), metrics);
  auto delegate = std::make_shared<HostSide>();
  if (!host.start(std::string(velto::test::FaultNetwork::kHostIp) + ":" + std::to_string(kPort), delegate)) {
    std::fprintf(stderr, "host: start failed\n");
    return 1;
  }
  uint64_t frames = 0;
  auto due = Clock::now();
  auto nextStatus = Clock::now();
  const std::string bitstream(kFrameBytes, 'v');
  while (!stopping()) {
    std::this_thread::sleep_until(due);  // the frame clock
    due += kFramePeriod;
    // Comes before the connection check, so the status file appears and stays fresh even while no
    // client is connected.
    if (Clock::now() > nextStatus) {
      writeStatus(dir / "host.status", frames, delegate->upstream, delegate->connections);
      nextStatus += 1s;
    }
    // `due` has already moved on, so the loop keeps its frame pace without a client instead of
    // spinning.
    if (!host.isClientConnected()) continue;
    auto message = std::make_unique<DownstreamMessage>();
    message->mutable_video()->set_encoded_bitstream(bitstream);
    message->mutable_video()->mutable_metadata()->set_rendered_frame_id(frames);
    // Only accepted frames count, and the count is also the next frame's ID, so a refused frame's
    // ID is used again.
    if (host.send(std::move(message))) ++frames;
    // A frame that waited for queue room does not make the next ones hurry.
    if (Clock::now() > due) due = Clock::now();
  }
  host.stop();
  return 0;
}

class ClientSide : public QuicEngineIfc::Delegate {
 public:
  void onConnected() override { connected = true; }
  // Feeds the raw bytes, with their stream, to the framing, which hands back message payloads.
  // Only payloads that parse are counted, and `bytes` is the sum of their sizes without the
  // framing.
  void onMessage(uint32_t streamId, void* data, size_t length) override {
    framing.readRawProtoMessagesFromBuffer(streamId, data, length, [&](uint8_t* payload, size_t size, auto) {
      DownstreamMessage message;
      if (message.ParseFromArray(payload, static_cast<int>(size))) {
        ++frames;
        bytes += size;
      }
      return true;
    });
  }
  void onMessageSent(uint32_t) override {}
  void onDatagram(void*, size_t) override {}
  // The count is raised last: runClient reconnects only once it has grown, so the leftovers of the
  // old connection are cleared before a new one can deliver data.
  void onDisconnected(bool) override {
    connected = false;
    framing.clearAccumulator();
    ++disconnections;
  }
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}

  std::atomic<bool> connected{false};
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> disconnections{0};

 private:
  QuicTransportBase framing;
};

int runClient(const fs::path& dir) {
  auto builder = std::make_shared<SslContextBuilder>();
  builder->setVerifyCert(true).setVerifyLocation((dir / "ca").string()).setPKeyProvider(keyProvider());
  ClientSide side;
  QuicEngine engine(QuicEngineIfc::Mode::Client,
                    std::string(velto::test::FaultNetwork::kHostIp) + ":" + std::to_string(kPort), &side,
                    builder->build());
  if (!engine.start()) return 1;
  uint64_t sent = 0;
  auto due = Clock::now();
  auto nextStatus = Clock::now();
  auto nextAttempt = Clock::now();
  bool attempted = false;
  uint64_t seenDisconnections = 0;
  while (!stopping()) {
    std::this_thread::sleep_until(due);
    // Unlike the host's loop, this one never resets `due`: after a stall it runs the missed ticks
    // without sleeping until it has caught up.
    due += kFramePeriod;
    if (Clock::now() > nextStatus) {
      writeStatus(dir / "client.status", side.frames, side.bytes, sent);
      nextStatus += 1s;
    }
    // Connects, and connects again a second after a loss, as a client does.
    if (!side.connected) {
      // The first attempt goes at once. Another needs both a disconnection not yet seen and a
      // second since the last attempt: if the attempt at 0 s fails at 0.3 s, the next comes at
      // about 1 s. While no disconnection is reported, a slow handshake is left alone.
      if (Clock::now() >= nextAttempt && (!attempted || side.disconnections > seenDisconnections)) {
        attempted = true;
        // Read before connect(), so a disconnection reported during that call still counts as a
        // new one.
        seenDisconnections = side.disconnections;
        engine.connect();
        nextAttempt = Clock::now() + 1s;
      }
      continue;
    }
    UpstreamMessage up;
    up.set_message_id(static_cast<uint32_t>(sent));
    up.mutable_media_events()->set_request_video_bitrate(40'000'000);
    uint32_t id = 0;
    if (engine.send(QuicTransportBase::serialize(up), STREAM_TYPE_UPSTREAM, id)) ++sent;
  }
  engine.stop();
  return 0;
}

// Resident set size in KiB and the number of open descriptors of `pid`.
bool sample(pid_t pid, long& rssKb, long& fds) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // Stays -1 if the file cannot be read or has no VmRSS line, as for a process that has ended, and
  // the sample then fails.
  rssKb = -1;
  while (std::getline(status, line)) {
    // Skips the 6 characters of the label; strtol passes over the blanks and stops at the unit, so
    // "VmRSS:   51200 kB" gives 51200.
    if (line.rfind("VmRSS:", 0) == 0) rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::error_code error;
  fds = 0;
  // Each entry of the directory is one open descriptor. The error_code overloads turn a process
  // that vanishes midway into a failed sample instead of an exception.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++fds;
  }
  return rssKb >= 0 && !error;
}

// A side that has not written its status yet reads as three zeros, so the driver's line stays
// complete.
std::string readStatus(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line.empty() ? "0 0 0" : line;
}

// Returns 2 when the machine lacks what the network needs, 1 when set-up or a side fails, and 0
// for a full run.
int runDriver(const std::string& self, long seconds, const std::string& csvPath) {
  const std::string missing = velto::test::FaultNetwork::missingPrerequisite({});
  if (!missing.empty()) {
    std::fprintf(stderr, "soak: no faulty network on this machine: %s\n", missing.c_str());
    return 2;
  }
  std::string whyNot;
  auto network = velto::test::FaultNetwork::create({}, whyNot);
  if (!network) {
    std::fprintf(stderr, "soak: network set-up failed: %s\n", whyNot.c_str());
    return 1;
  }
  if (!network->setLoss(1)) {
    std::fprintf(stderr, "soak: cannot set the loss\n");
    return 1;
  }

  // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds the
  // real path.
  std::string pattern = (fs::temp_directory_path() / "velto_soak.XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::fprintf(stderr, "soak: mkdtemp failed\n");
    return 1;
  }
  const fs::path dir = pattern;
  velto::test::TestPki pki;
  // The names must match what the sides open: runHost reads server.crt and server.key, runClient
  // verifies against the "ca" directory.
  pki.issueLeaf(std::string("localhost")).writeFiles(dir.string(), "server");
  pki.writeTrustDirectory((dir / "ca").string());

  // Resolves to an absolute path that does not depend on a child's working directory. It throws if
  // argv[0] does not lead to an existing file from here.
  const std::string exe = fs::canonical(self).string();
  auto host = network->host().spawn({exe, "host", dir.string()}, (dir / "host.log").string());
  auto client = network->client().spawn({exe, "client", dir.string()}, (dir / "client.log").string());
  if (!host || !client) {
    std::fprintf(stderr, "soak: cannot start the two sides\n");
    return 1;
  }

  std::FILE* csv = std::fopen(csvPath.c_str(), "w");
  if (!csv) {
    std::fprintf(stderr, "soak: cannot write %s\n", csvPath.c_str());
    return 1;
  }
  const char* header =
      "seconds,host_rss_kb,host_fds,client_rss_kb,client_fds,frames_sent,upstream_received,host_connections,"
      "frames_received,bytes_received,upstream_sent\n";
  std::fputs(header, csv);
  std::fputs(header, stdout);
  const auto start = Clock::now();
  int status = 0;
  const long period = std::chrono::seconds(kSamplePeriod).count();
  // The first sample comes after one full period: 35 seconds give lines at 10, 20 and 30, and
  // fewer than 10 give only the header.
  for (long elapsed = period; elapsed <= seconds; elapsed += period) {
    std::this_thread::sleep_until(start + std::chrono::seconds(elapsed));  // the sampling clock
    long hostRss = 0, hostFds = 0, clientRss = 0, clientFds = 0;
    if (!host->running() || !client->running() || !sample(host->pid(), hostRss, hostFds) ||
        !sample(client->pid(), clientRss, clientFds)) {
      std::fprintf(stderr, "soak: a side ended early; see %s\n", dir.c_str());
      status = 1;
      break;
    }
    unsigned long long h[3] = {}, c[3] = {};
    // The order is that of the writeStatus calls: frames, upstream messages and connections from
    // the host; frames, bytes and messages sent from the client. A change there must be made here
    // and in the header too.
    std::sscanf(readStatus(dir / "host.status").c_str(), "%llu %llu %llu", &h[0], &h[1], &h[2]);
    std::sscanf(readStatus(dir / "client.status").c_str(), "%llu %llu %llu", &c[0], &c[1], &c[2]);
    char line[256];
    std::snprintf(line, sizeof line, "%ld,%ld,%ld,%ld,%ld,%llu,%llu,%llu,%llu,%llu,%llu\n", elapsed, hostRss, hostFds,
                  clientRss, clientFds, h[0], h[1], h[2], c[0], c[1], c[2]);
    std::fputs(line, csv);
    // Flushed line by line, so the samples so far are on file even if the run is cut short.
    std::fflush(csv);
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
  std::fclose(csv);
  // Both sides are let go before the directory is removed, since they write their status files
  // there about once a second.
  client.reset();
  host.reset();
  // After a failure the directory stays, because the message above points to its logs.
  if (status == 0) fs::remove_all(dir);
  return status;
}

}  // namespace
}  // namespace velto::remote

int main(int argc, char** argv) {
  using namespace velto::remote;
  const std::string mode = argc > 1 ? argv[1] : "";
  // A SECONDS that is not a number becomes 0, which writes the header and no samples.
  if (mode == "run" && argc == 4) return runDriver(argv[0], std::strtol(argv[2], nullptr, 10), argv[3]);
  if ((mode == "host" || mode == "client") && argc == 3) {
    return mode == "host" ? runHost(argv[2]) : runClient(argv[2]);
  }
  std::fprintf(stderr, "usage: %s run SECONDS CSV\n", argv[0]);
  return 2;
}
