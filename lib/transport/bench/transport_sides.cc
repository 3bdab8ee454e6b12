// Loopback sides through the project's own stack: the host transport (or,
// for bulk, the server engine) and a client engine that reassembles and
// parses frames as the client transport does.
#include <netinet/in.h>

#include <atomic>
#include <memory>

#include "bench_tls.h"
#include "loopback_sides.h"
#include "quic/quic_engine.h"
#include "quic/quic_engine_factory.h"
#include "quic_transport_base.h"
#include "quic_transport_host.h"

namespace velto::bench {
namespace {

using remote::DownstreamMessage;
using remote::QuicEngine;
using remote::QuicEngineIfc;

constexpr auto kBulkLimit = std::chrono::seconds(120);
constexpr size_t kBulkMessageBytes = 1 << 20;

uint16_t portOf(QuicEngine& engine) {
  const sockaddr_storage address = engine.getEngineCtx()->socket->getLocalAddress();
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Keeps the server engine it makes, for the port that the kernel chose.
class PortRevealingFactory : public remote::QuicEngineFactory {
 public:
  using QuicEngineFactory::QuicEngineFactory;
  std::unique_ptr<QuicEngineIfc> createServerEngine(const std::string& address,
                                                    QuicEngineIfc::Delegate* delegate) override {
    std::unique_ptr<QuicEngineIfc> engine = QuicEngineFactory::createServerEngine(address, delegate);
    made = dynamic_cast<QuicEngine*>(engine.get());
    return engine;
  }
  QuicEngine* made = nullptr;
};

class HostEvents : public remote::TransportHost::Delegate {
 public:
  void onConnected() override { connected.set(); }
  void onMessageReceived(const remote::UpstreamMessage&) override {}
  void onDisconnected() override { disconnected.set(); }
  Signal connected;
  Signal disconnected;
};

// Engine events of either side. A client reassembles frames through the
// transports' framing when it measures latency, and counts bytes in bulk.
class EngineEvents : public QuicEngineIfc::Delegate {
 public:
  explicit EngineEvents(const Workload& work) : work(work) {}

  void onConnected() override { connected.set(); }
  void onMessage(uint32_t streamId, void* data, size_t length) override {
    firstMessage.set();
    if (work.scenario == Scenario::kBulk) {
      received += length;
      if (received >= work.bulkBytes) done.set();
      return;
    }
    framing.readRawProtoMessagesFromBuffer(
        streamId, data, length, [this](uint8_t* payload, size_t size, remote::QuicTransportBase::Clock::time_point) {
          DownstreamMessage message;
          if (!message.ParseFromArray(payload, static_cast<int>(size))) return false;
          const std::string& bitstream = message.video().encoded_bitstream();
          if (bitstream.size() < kStampBytes) return false;
          latency.delivered(reinterpret_cast<const uint8_t*>(bitstream.data()));
          if (static_cast<int>(latency.count()) == work.frames()) done.set();
          return true;
        });
  }
  void onMessageSent(uint32_t) override {}
  void onDatagram(void*, size_t) override {}
  void onDisconnected(bool) override { disconnected.set(); }
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}

  const Workload& work;
  Signal connected;
  Signal firstMessage;  // a server's "go"
  Signal done;
  Signal disconnected;
  uint64_t received = 0;  // processing thread only, until done
  remote::QuicTransportBase framing;
  LatencyLog latency;
};

void engineHost(const Certs& certs, const Workload& work, Report& out) {
  EngineEvents events(work);
  QuicEngine engine(QuicEngineIfc::Mode::Server, "127.0.0.1:0", &events, serverBuilder(certs)->build(),
                    QuicEngine::kDefaultDatagramLimitBytes, true);
  if (!engine.start() || !engine.connect()) return out.put("error", 1);
  out.put("port", portOf(engine));
  if (!events.firstMessage.wait(kStepLimit)) return out.put("error", 1);
  const double cpu = processCpuSeconds();
  const std::string block(kBulkMessageBytes, 'b');
  for (uint64_t sent = 0; sent < work.bulkBytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), work.bulkBytes - sent));
    uint32_t id = 0;
    if (!engine.send(block.substr(0, n), remote::STREAM_TYPE_VIDEO, id)) return out.put("error", 1);
    sent += n;
  }
  events.disconnected.wait(kBulkLimit);
  out.put("host_cpu_s", processCpuSeconds() - cpu);
  engine.stop();
}

}  // namespace

void transportHost(const Certs& certs, const Workload& work, Report& out) {
  if (work.scenario == Scenario::kBulk) return engineHost(certs, work, out);

  auto factory = std::make_unique<PortRevealingFactory>(serverBuilder(certs));
  PortRevealingFactory& made = *factory;
  remote::QuicTransportHost host(std::move(factory), std::weak_ptr<remote::HostMetrics>());
  auto events = std::make_shared<HostEvents>();
  if (!host.start("127.0.0.1:0", events) || made.made == nullptr) return out.put("error", 1);
  out.put("port", portOf(*made.made));

  const auto seconds = std::chrono::duration<double>(work.seconds);
  if (work.scenario == Scenario::kListen) {
    const double cpu = processCpuSeconds();
    std::this_thread::sleep_for(seconds);
    out.put("host_cpu_s", processCpuSeconds() - cpu);
    host.stop();
    return;
  }
  if (!events->connected.wait(kStepLimit)) return out.put("error", 1);
  const double cpu = processCpuSeconds();
  if (work.scenario == Scenario::kIdle) {
    std::this_thread::sleep_for(seconds);
    out.put("host_cpu_s", processCpuSeconds() - cpu);
    events->disconnected.wait(kStepLimit);
    host.stop();
    return;
  }

  const std::string payload(work.messageBytes, 'v');
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < work.frames(); ++i) {
    std::this_thread::sleep_until(start + i * work.period());
    auto message = std::make_unique<DownstreamMessage>();
    remote::Video* video = message->mutable_video();
    video->set_encoded_bitstream(payload);
    video->mutable_metadata()->set_rendered_frame_id(static_cast<uint64_t>(i) + 1);
    stamp(reinterpret_cast<uint8_t*>(video->mutable_encoded_bitstream()->data()));
    host.send(std::move(message));
  }
  // The client disconnects once it has every frame (or gave up on them).
  events->disconnected.wait(work.receiveLimit());
  out.put("host_cpu_s", processCpuSeconds() - cpu);
  host.stop();
}

void transportClient(const Certs& certs, const Workload& work, uint16_t port, Report& out) {
  EngineEvents events(work);
  QuicEngine engine(QuicEngineIfc::Mode::Client, "127.0.0.1:" + std::to_string(port), &events,
                    clientBuilder(certs)->build());
  if (!engine.start() || !engine.connect() || !events.connected.wait(kStepLimit)) return out.put("error", 1);

  const double cpu = processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  switch (work.scenario) {
    case Scenario::kBulk: {
      uint32_t id = 0;
      engine.send("g", remote::STREAM_TYPE_UPSTREAM, id);
      if (!events.done.wait(kBulkLimit)) return out.put("error", 1);
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      out.put("mb_per_s", static_cast<double>(work.bulkBytes) / 1e6 / elapsed);
      break;
    }
    case Scenario::kLatency:
      events.done.wait(work.receiveLimit());
      break;
    case Scenario::kIdle:
      std::this_thread::sleep_for(std::chrono::duration<double>(work.seconds));
      break;
    case Scenario::kListen:
      break;
  }
  out.put("client_cpu_s", processCpuSeconds() - cpu);
  // Stopped first: frames still arriving would change the log under the
  // report.
  engine.stop();
  if (work.scenario == Scenario::kLatency) events.latency.report(out, work.frames());
}

}  // namespace velto::bench
