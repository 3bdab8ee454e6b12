// A handshake flood against a listening host transport: the flood of
// Initials (the layer's test fixture) and a real client, a new client
// engine once a second, in the client's process; the kernel's count of the
// host socket's dropped datagrams in the host's.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_tls.h"
#include "loopback_sides.h"
#include "quic/quic_engine.h"
#include "quic_initial_flood.h"

namespace velto::bench {
namespace {

using remote::QuicEngine;
using remote::QuicEngineIfc;

// Half a second of flood before the first try, then one a second.
constexpr auto kFirstTry = std::chrono::milliseconds(500);
constexpr auto kTryEvery = std::chrono::seconds(1);

class TryEvents : public QuicEngineIfc::Delegate {
 public:
  void onConnected() override { connected.set(); }
  void onMessage(uint32_t, void*, size_t) override {}
  void onMessageSent(uint32_t) override {}
  void onDatagram(void*, size_t) override {}
  void onDisconnected(bool) override {}
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}
  Signal connected;
};

}  // namespace

uint64_t udpSocketDrops(uint16_t port) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
  // uid timeout inode ref pointer drops", addresses as hex IP:port.
  std::ifstream table("/proc/net/udp");
  std::string line;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, field;
    fields >> slot >> local;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
    uint64_t drops = 0;
    while (fields >> field) drops = std::strtoull(field.c_str(), nullptr, 10);
    return drops;
  }
  return 0;
}

void floodClient(const Certs& certs, const Workload& work, uint16_t port, Report& out) {
  const auto floodSeconds = std::chrono::duration<double>(work.seconds);
  std::unique_ptr<remote::SslContextExData> patternCtx = clientBuilder(certs)->build();
  remote::quic::test::FloodSources sources;
  sources.addresses = work.floodAddresses;
  sources.portsPerAddress = std::max<size_t>(1, 256 / work.floodAddresses);
  remote::quic::test::InitialFlood flood(patternCtx->context, sources,
                                         static_cast<size_t>(work.floodRate * work.seconds));
  if (!flood.ok()) return out.put("error", 1);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const auto start = std::chrono::steady_clock::now();
  flood.start(server, work.floodRate);
  std::vector<double> times;  // milliseconds to onConnected, or -1
  for (auto at = start + kFirstTry; at < start + floodSeconds; at += kTryEvery) {
    std::this_thread::sleep_until(at);
    TryEvents events;
    QuicEngine engine(QuicEngineIfc::Mode::Client, "127.0.0.1:" + std::to_string(port), &events,
                      clientBuilder(certs)->build());
    const auto tried = std::chrono::steady_clock::now();
    const bool in = engine.start() && engine.connect() && events.connected.wait(work.connectLimit);
    times.push_back(in ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tried).count()
                       : -1);
    engine.stop();
    // A try that took long starts the next at once, not in the past.
    at = std::max(at, std::chrono::steady_clock::now() - kTryEvery);
  }
  flood.stop();

  int connected = 0;
  double longest = 0;
  for (size_t i = 0; i < times.size(); ++i) {
    out.put("try_" + std::to_string(i + 1) + "_ms", times[i]);
    if (times[i] >= 0) {
      ++connected;
      longest = std::max(longest, times[i]);
    }
  }
  std::vector<double> sorted;
  for (double t : times) {
    if (t >= 0) sorted.push_back(t);
  }
  std::sort(sorted.begin(), sorted.end());
  out.put("tries", static_cast<double>(times.size()));
  out.put("connected", connected);
  out.put("connect_p50_ms", sorted.empty() ? -1 : sorted[sorted.size() / 2]);
  out.put("connect_max_ms", sorted.empty() ? -1 : longest);
  out.put("flood_sent", static_cast<double>(flood.sent()));
  out.put("flood_rate", flood.achievedRate());
}

}  // namespace velto::bench
