// A listening host transport on loopback flooded with valid first Initials,
// each a handshake of its own, from 64 source addresses (127.0.0.2 and up),
// while a real client engine tries to connect once a second. Longer floods
// at other rates are measured by `velto_loopback_bench flood`.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bound_ports.h"
#include "fault_case.h"
#include "log.h"
#include "log_capture.h"
#include "quic/layer/quic_endpoint_impl.h"
#include "quic/quic_engine.h"
#include "quic/quic_engine_factory.h"
#include "quic_engine_fixtures.h"
#include "quic_initial_flood.h"
#include "quic_test_peer.h"
#include "quic_transport_host.h"
#include "recording_metrics.h"

namespace velto::remote {
namespace {

using Clock = std::chrono::steady_clock;
using quic::test::FloodSources;
using quic::test::InitialFlood;
using velto::test::fixed;
using velto::test::kFaultGuard;
using velto::test::kUnderSanitizer;
using velto::test::RecordingDelegate;
using velto::test::report;

struct HostConnections {
  int connected = 0;
  int disconnected = 0;
};

class HostApp : public TransportHost::Delegate, public velto::test::EventLog<HostConnections> {
 public:
  void onConnected() override { record([](HostConnections& e) { ++e.connected; }); }
  void onMessageReceived(const UpstreamMessage&) override {}
  void onDisconnected() override { record([](HostConnections& e) { ++e.disconnected; }); }
};

// 15,000 Initials a second (3,000 under a sanitizer, which slows both the
// flood and the host several times), three tries: every one connects while
// the flood goes on. How long each took is a figure, not a check.
TEST(HandshakeFlood, EveryTryOfARealClientConnectsWhileTheFloodGoesOn) {
  const double rate = kUnderSanitizer ? 3000 : 15000;
  constexpr int kTries = 3;
  constexpr auto kTryEvery = std::chrono::seconds(1);
  // Far more than the case can send: the flood is still on at the end.
  const size_t count = static_cast<size_t>(rate) * 120;
  velto::test::Tls tls;
  velto::test::LogCapture log;
  const std::unique_ptr<SslContextExData> patternTls = tls.clientBuilder(tls.trustDir)->build();
  ASSERT_NE(patternTls, nullptr);
  InitialFlood flood(patternTls->context, FloodSources{"127.0.0.2", 64, 4}, count);
  ASSERT_TRUE(flood.ok());

  auto hostApp = std::make_shared<HostApp>();
  QuicTransportHost host(std::make_unique<QuicEngineFactory>(tls.serverBuilder()),
                         std::make_shared<NullHostMetrics>());
  const velto::test::UdpSockets before = velto::test::boundUdpSockets();
  ASSERT_TRUE(host.start("127.0.0.1:0", hostApp));
  const uint16_t port = velto::test::newUdpPort(before);
  ASSERT_NE(port, 0);

  flood.start(quic::test::loopback(port), rate);
  // More half-open handshakes than the host has room for before the
  // first try.
  ASSERT_TRUE(flood.waitSent(4 * quic::EndpointImpl::kMaxServerConnections, std::chrono::milliseconds(kFaultGuard)));
  const Clock::time_point start = Clock::now();
  std::vector<double> seconds;
  for (int i = 0; i < kTries; ++i) {
    // The pace of a client that tries again every second.
    std::this_thread::sleep_until(start + i * kTryEvery);
    RecordingDelegate events;
    QuicEngine client(QuicEngineIfc::Mode::Client, "127.0.0.1:" + std::to_string(port), &events,
                      tls.clientBuilder(tls.trustDir)->build());
    const Clock::time_point tried = Clock::now();
    ASSERT_TRUE(client.start());
    ASSERT_TRUE(client.connect());
    // A handshake that cannot finish ends at the idle time-out (8 s).
    ASSERT_TRUE(events.waitFor([](const auto& e) { return e.connected > 0 || !e.disconnects.empty(); }));
    seconds.push_back(velto::test::secondsSince(tried));
    EXPECT_EQ(events.snapshot().connected, 1) << "try " << i + 1 << " did not connect during the flood";
    client.stop();
    // The host lets the try's connection go before the next try comes.
    ASSERT_TRUE(hostApp->waitFor([](const HostConnections& e) { return e.disconnected == e.connected; }, kFaultGuard));
  }
  const size_t sent = flood.sent();
  flood.stop();
  EXPECT_LT(sent, count) << "the flood ended before the last try";

  std::string times;
  for (size_t i = 0; i < seconds.size(); ++i) times += (i ? ", " : "") + fixed(seconds[i] * 1000, 1) + " ms";
  report("handshake_flood", fixed(rate, 0) + " Initials/s asked (" + fixed(flood.achievedRate(), 0) +
                                " sent) from 64 addresses: " + std::to_string(kTries) + " tries, " + times);
  EXPECT_EQ(hostApp->snapshot().connected, kTries);
  // The host's log says so once, at the default level, not per packet.
  EXPECT_EQ(log.count("Initials without a token are answered with Retry"), 1u);
  EXPECT_TRUE(log.contains(kLogWarn, "Initials without a token are answered with Retry"));
}

}  // namespace
}  // namespace velto::remote
