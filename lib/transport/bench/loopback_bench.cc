// One loopback figure per run, each side of the connection in a process of
// its own; prints "key value" lines (scripts/bench.sh collects them).
//
//   velto_loopback_bench latency transport|layer|udp BYTES FPS SECONDS
//   velto_loopback_bench bulk engine|layer|gtls|gtls-single BYTES
//   velto_loopback_bench idle transport|layer SECONDS
//   velto_loopback_bench listen transport|layer SECONDS
//   velto_loopback_bench flood transport RATE ADDRESSES SECONDS
//
// Latency: p50_us, p99_us, max_us, frames, lost, and host_cpu_s and
// client_cpu_s over the run. Bulk: mb_per_s, and host_cpu_s_per_mb and
// client_cpu_s_per_mb. Idle and listen: host_cpu_s and client_cpu_s.
// Flood: RATE Initials a second from ADDRESSES loopback addresses
// (127.0.0.2 and up) for SECONDS at a listening host transport, while a
// new client engine tries to connect every second (2 s each): try_N_ms
// (-1: not connected), tries, connected, connect_p50_ms, connect_max_ms,
// flood_sent, flood_rate, host_drops (the kernel's, for the host socket)
// and host_cpu_s.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "gtls_pair.h"
#include "loopback_sides.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"

namespace velto::bench {
namespace {

using HostSide = std::function<void(const Certs&, const Workload&, Report&)>;
using ClientSide = std::function<void(const Certs&, const Workload&, uint16_t, Report&)>;

int usage() {
  std::cerr << "usage: velto_loopback_bench latency transport|layer|udp BYTES FPS SECONDS\n"
               "       velto_loopback_bench bulk engine|layer|gtls|gtls-single BYTES\n"
               "       velto_loopback_bench idle|listen transport|layer SECONDS\n"
               "       velto_loopback_bench flood transport RATE ADDRESSES SECONDS\n";
  return 2;
}

void print(const std::map<std::string, double>& values) {
  for (const auto& [key, value] : values) {
    if (key != "port") std::printf("%s %.6g\n", key.c_str(), value);
  }
}

// Runs the host side, then the client side against the port it reported.
bool runPair(const HostSide& host, const ClientSide& client, const Certs& certs, const Workload& work) {
  const auto guard = static_cast<unsigned>(work.seconds + 180);
  Child hostChild = Child::start([&](Report& out) { host(certs, work, out); }, guard);
  double port = 0;
  if (!hostChild.waitFor("port", port)) return false;
  std::map<std::string, double> values;
  if (client) {
    Child clientChild =
        Child::start([&](Report& out) { client(certs, work, static_cast<uint16_t>(port), out); }, guard);
    if (!clientChild.finish()) return false;
    values = clientChild.values();
  }
  if (!hostChild.finish()) return false;
  for (const auto& entry : hostChild.values()) values.insert(entry);
  if (values.count("error") != 0) return false;
  if (work.scenario == Scenario::kBulk) {
    const double mb = static_cast<double>(work.bulkBytes) / 1e6;
    for (const char* side : {"host", "client"}) {
      const std::string key = std::string(side) + "_cpu_s";
      if (values.count(key) != 0) values[key + "_per_mb"] = values[key] / mb;
    }
  }
  print(values);
  return true;
}

}  // namespace
}  // namespace velto::bench

int main(int argc, char** argv) {
  using namespace velto::bench;
  if (argc < 4) return usage();
  const std::string scenario = argv[1];
  const std::string stack = argv[2];

  Workload work;
  if (scenario == "latency" && argc == 6) {
    work.scenario = Scenario::kLatency;
    work.messageBytes = std::strtoull(argv[3], nullptr, 10);
    work.fps = std::atoi(argv[4]);
    work.seconds = std::atof(argv[5]);
    if (work.messageBytes < kStampBytes || work.fps <= 0 || work.seconds <= 0) return usage();
  } else if (scenario == "bulk") {
    work.scenario = Scenario::kBulk;
    work.bulkBytes = std::strtoull(argv[3], nullptr, 10);
    if (work.bulkBytes == 0) return usage();
  } else if (scenario == "idle" || scenario == "listen") {
    work.scenario = scenario == "idle" ? Scenario::kIdle : Scenario::kListen;
    work.seconds = std::atof(argv[3]);
    if (work.seconds <= 0) return usage();
  } else if (scenario == "flood" && argc == 6) {
    work.scenario = Scenario::kFlood;
    work.floodRate = std::atof(argv[3]);
    work.floodAddresses = std::strtoull(argv[4], nullptr, 10);
    work.seconds = std::atof(argv[5]);
    if (work.floodRate <= 0 || work.floodAddresses == 0 || work.floodAddresses > 250 || work.seconds <= 0) {
      return usage();
    }
  } else {
    return usage();
  }

  // The certificates of this run, made before any child exists.
  velto::test::ScopedTmpDir dir;
  velto::test::TestPki pki;
  const auto files = pki.issueLeaf(std::string("localhost")).writeFiles(dir.path().string(), "server");
  const Certs certs{files.certPath, files.keyPath, pki.writeTrustDirectory((dir.path() / "ca").string())};

  bool ok = false;
  const bool listen = work.scenario == Scenario::kListen;
  if (stack == "transport" && scenario == "flood") {
    ok = runPair(transportHost, floodClient, certs, work);
  } else if (stack == "transport" && scenario != "bulk") {
    ok = runPair(transportHost, listen ? ClientSide() : ClientSide(transportClient), certs, work);
  } else if (stack == "engine" && scenario == "bulk") {
    ok = runPair(transportHost, transportClient, certs, work);
  } else if (stack == "layer") {
    ok = runPair(layerHost, listen ? ClientSide() : ClientSide(layerClient), certs, work);
  } else if (stack == "udp" && scenario == "latency") {
    ok = runPair([](const Certs&, const Workload& w, Report& out) { udpSender(w, out); },
                 [](const Certs&, const Workload& w, uint16_t port, Report& out) { udpReceiver(w, port, out); }, certs,
                 work);
  } else if ((stack == "gtls" || stack == "gtls-single") && scenario == "bulk") {
    // The pair's scratch files in memory where the machine has a tmpfs.
    std::string scratch = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : dir.path().string();
    scratch += "/velto_bench_XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) return 1;
    Child child = Child::start(
        [&](Report& out) { gtlsBulk(certs, work.bulkBytes, stack == "gtls-single", scratch, out); }, 180);
    const bool finished = child.finish();
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    ok = finished && child.values().count("error") == 0;
    if (ok) {
      std::map<std::string, double> values = child.values();
      const double mb = static_cast<double>(work.bulkBytes) / 1e6;
      values["host_cpu_s_per_mb"] = values["host_cpu_s"] / mb;
      values["client_cpu_s_per_mb"] = values["client_cpu_s"] / mb;
      print(values);
    }
  } else {
    return usage();
  }
  if (!ok) std::fprintf(stderr, "velto_loopback_bench %s %s: the run failed\n", scenario.c_str(), stack.c_str());
  return ok ? 0 : 1;
}
