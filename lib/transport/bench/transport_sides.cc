// Loopback sides through the project's own stack: the host and client
// transports, or, for bulk, two engines.
#include <netinet/in.h>

#include <atomic>
#include <memory>

#include "bench_tls.h"
#include "loopback_sides.h"
#include "quic/quic_engine.h"
#include "quic/quic_engine_factory.h"
#include "quic_transport_client.h"
#include "quic_transport_host.h"

namespace velto::bench {
namespace {

using remote::DownstreamMessage;
using remote::QuicEngine;
using remote::QuicEngineIfc;

// Bounds two waits of a bulk run: the client's for its last byte and the host's for the client's
// disconnect. Only the client reports an error when it runs out; the host ignores the result and
// reports its CPU time anyway.
constexpr auto kBulkLimit = std::chrono::seconds(120);
// Size of one send on the bulk stream: 2.5 MiB of work goes out as 1 MiB, 1 MiB and 0.5 MiB.
constexpr size_t kBulkMessageBytes = 1 << 20;

// The sides listen on port 0, so the real port can be read only from the socket of an engine that
// has started. The cast to sockaddr_in relies on the IPv4 address both callers listen on.
uint16_t portOf(QuicEngine& engine) {
  const sockaddr_storage address = engine.getEngineCtx()->socket->getLocalAddress();
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Keeps the server engine it makes, for the port that the kernel chose.
class PortRevealingFactory : public remote::QuicEngineFactory {
 public:
  using QuicEngineFactory::QuicEngineFactory;
  // Ownership goes to the caller; `made` only points at the engine and is valid just as long as
  // the caller keeps it. The cast yields null for an engine of another type, which transportHost
  // checks before it uses the pointer.
  std::unique_ptr<QuicEngineIfc> createServerEngine(const std::string& address,
                                                    QuicEngineIfc::Delegate* delegate) override {
    std::unique_ptr<QuicEngineIfc> engine = QuicEngineFactory::createServerEngine(address, delegate);
    made = dynamic_cast<QuicEngine*>(engine.get());
    return engine;
  }
  QuicEngine* made = nullptr;
};

// The signals latch, so an event that fires before transportHost gets to its wait is not missed.
class HostEvents : public remote::TransportHost::Delegate {
 public:
  void onConnected() override { connected.set(); }
  void onMessageReceived(const remote::UpstreamMessage&) override {}
  void onDisconnected() override { disconnected.set(); }
  Signal connected;
  Signal disconnected;
};

// Engine events of either side of a bulk transfer: the server takes any
// message as its go, the client counts the bytes that arrive.
class EngineEvents : public QuicEngineIfc::Delegate {
 public:
  explicit EngineEvents(const Workload& work) : work(work) {}

  void onConnected() override { connected.set(); }
  // Counts raw bytes without any framing, so only the total matters, not how the data is cut into
  // calls. Signals stay set, so setting them again on later calls changes nothing.
  void onMessage(uint32_t, void*, size_t length) override {
    firstMessage.set();
    received += length;
    if (received >= work.bulkBytes) done.set();
  }
  void onMessageSent(uint32_t) override {}
  void onDatagram(void*, size_t) override {}
  void onDisconnected(bool) override { disconnected.set(); }
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}

  // A reference, not a copy: the Workload must outlive this object.
  const Workload& work;
  Signal connected;
  Signal firstMessage;  // a server's go
  Signal done;
  Signal disconnected;
  uint64_t received = 0;  // processing thread only, until done
};

void engineHost(const Certs& certs, const Workload& work, Report& out) {
  EngineEvents events(work);
  QuicEngine engine(QuicEngineIfc::Mode::Server, "127.0.0.1:0", &events, serverBuilder(certs)->build(),
                    QuicEngine::kDefaultDatagramLimitBytes, true);
  if (!engine.start() || !engine.connect()) return out.put("error", 1);
  // The port has to go out before the wait below, because the client cannot connect, let alone
  // send its go, until it has it.
  out.put("port", portOf(engine));
  if (!events.firstMessage.wait(kStepLimit)) return out.put("error", 1);
  // Taken after the go, so the handshake stays out of the host's CPU figure.
  const double cpu = processCpuSeconds();
  const std::string block(kBulkMessageBytes, 'b');
  // `sent` counts bytes handed to the engine, not bytes delivered; the last block is cut to what
  // remains.
  for (uint64_t sent = 0; sent < work.bulkBytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), work.bulkBytes - sent));
    uint32_t id = 0;
    if (!engine.send(block.substr(0, n), remote::STREAM_TYPE_VIDEO, id)) return out.put("error", 1);
    sent += n;
  }
  // The client stops its engine once it has every byte. Waiting for that keeps this engine running
  // while queued data still goes out, and puts the cost of sending it in the CPU figure.
  events.disconnected.wait(kBulkLimit);
  out.put("host_cpu_s", processCpuSeconds() - cpu);
  engine.stop();
}

// Bulk: counts the bytes of the video stream after asking for them.
void engineClient(const Certs& certs, const Workload& work, uint16_t port, Report& out) {
  EngineEvents events(work);
  QuicEngine engine(QuicEngineIfc::Mode::Client, "127.0.0.1:" + std::to_string(port), &events,
                    clientBuilder(certs)->build());
  if (!engine.start() || !engine.connect() || !events.connected.wait(kStepLimit)) return out.put("error", 1);

  const double cpu = processCpuSeconds();
  // The clock starts with the connection up and before the go is sent, so the rate includes the
  // go's trip to the host but not the handshake.
  const auto start = std::chrono::steady_clock::now();
  uint32_t id = 0;
  engine.send("g", remote::STREAM_TYPE_UPSTREAM, id);
  if (!events.done.wait(kBulkLimit)) return out.put("error", 1);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Megabytes of 10^6 bytes: 1,000,000,000 bytes in 2 s give 500.
  out.put("mb_per_s", static_cast<double>(work.bulkBytes) / 1e6 / elapsed);
  out.put("client_cpu_s", processCpuSeconds() - cpu);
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
  if (work.scenario == Scenario::kFlood) {
    // The flood, then the last try's time-out, then a margin.
    const double cpu = processCpuSeconds();
    std::this_thread::sleep_for(seconds + work.connectLimit + std::chrono::seconds(1));
    out.put("host_cpu_s", processCpuSeconds() - cpu);
    out.put("host_drops", static_cast<double>(udpSocketDrops(portOf(*made.made))));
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

namespace {

class ClientEvents : public remote::TransportClient::Delegate {
 public:
  explicit ClientEvents(const Workload& work) : work(work) {}
  void onConnected() override { connected.set(); }
  // On the transport's message-processing thread: where the application
  // gets its frames.
  void onMessageReceived(std::unique_ptr<DownstreamMessage> message) override {
    const std::string& bitstream = message->video().encoded_bitstream();
    // A payload too short for a stamp is not logged, so the report counts it as lost.
    if (bitstream.size() < kStampBytes) return;
    latency.delivered(reinterpret_cast<const uint8_t*>(bitstream.data()));
    // Fires on the last expected frame: at 60 fps for 10 s, on the 600th. If even one is missing
    // it never fires, and the client waits out receiveLimit(), here 15 s.
    if (static_cast<int>(latency.count()) == work.frames()) done.set();
  }
  void onDisconnected(bool) override {}
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}

  const Workload& work;
  Signal connected;
  Signal done;
  LatencyLog latency;
};

}  // namespace

void transportClient(const Certs& certs, const Workload& work, uint16_t port, Report& out) {
  if (work.scenario == Scenario::kBulk) return engineClient(certs, work, port, out);
  auto events = std::make_shared<ClientEvents>(work);
  remote::QuicTransportClient client(std::weak_ptr<remote::ClientMetrics>(), clientBuilder(certs));
  if (!client.connect("127.0.0.1:" + std::to_string(port), events) || !events->connected.wait(kStepLimit)) {
    return out.put("error", 1);
  }
  const double cpu = processCpuSeconds();
  if (work.scenario == Scenario::kLatency) {
    // A time-out is not an error here: the report shows the missing frames as lost.
    events->done.wait(work.receiveLimit());
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(work.seconds));
  }
  out.put("client_cpu_s", processCpuSeconds() - cpu);
  // Its message-processing thread is gone once it returns: the log stays
  // as it is for the report.
  client.disconnect();
  if (work.scenario == Scenario::kLatency) events->latency.report(out, work.frames());
}

}  // namespace velto::bench
