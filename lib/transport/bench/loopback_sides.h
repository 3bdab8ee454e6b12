// The two sides of each loopback figure, each run in a process of its own
// (bench_child.h), and what they share: the workload, the certificate files
// and the time stamp that every message carries from sender to receiver.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"

namespace velto::bench {

enum class Scenario {
  kLatency,  // messages of messageBytes at fps for seconds, host to client
  kBulk,     // bulkBytes on one stream as fast as it goes
  kIdle,     // a connected pair that sends nothing for seconds
  kListen,   // a host alone, listening, for seconds
  kFlood,    // a listening host flooded with Initials for seconds while a
             // client tries to connect once a second
};

struct Workload {
  Scenario scenario = Scenario::kLatency;
  size_t messageBytes = 0;
  int fps = 0;
  double seconds = 0;
  uint64_t bulkBytes = 0;
  double floodRate = 0;       // Initials a second
  size_t floodAddresses = 1;  // 127.0.0.2 and up
  // How long a try of the flood's client waits for its connection.
  std::chrono::steady_clock::duration connectLimit = std::chrono::seconds(2);

  int frames() const { return static_cast<int>(fps * seconds + 0.5); }
  std::chrono::nanoseconds period() const { return std::chrono::nanoseconds(1000000000LL / std::max(fps, 1)); }
  // How long a receiver waits for the last frame before it counts the rest
  // lost.
  std::chrono::steady_clock::duration receiveLimit() const {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds + 5));
  }
};

// The server's certificate and key, and the directory that the client
// trusts.
struct Certs {
  std::string certPath;
  std::string keyPath;
  std::string trustDir;
};

inline uint64_t monotonicNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The first 8 bytes of every latency message: the sender's steady clock
// (shared by every process of the machine) just before it hands the
// message over.
inline constexpr size_t kStampBytes = 8;
inline void stamp(uint8_t* message) {
  const uint64_t now = monotonicNs();
  std::memcpy(message, &now, sizeof now);
}
inline uint64_t stampOf(const uint8_t* message) {
  uint64_t sent = 0;
  std::memcpy(&sent, message, sizeof sent);
  return sent;
}

// Send-to-delivery times of one run.
class LatencyLog {
 public:
  void delivered(const uint8_t* message) { samplesNs_.push_back(monotonicNs() - stampOf(message)); }
  size_t count() const { return samplesNs_.size(); }
  // p50_us, p99_us, max_us and frames; lost = expected - delivered.
  void report(Report& out, int expected);

 private:
  std::vector<uint64_t> samplesNs_;
};

inline void LatencyLog::report(Report& out, int expected) {
  std::vector<uint64_t> s = samplesNs_;
  std::sort(s.begin(), s.end());
  // Nearest rank: of 100 samples, p99 is the 99th, not the largest.
  auto at = [&](double q) {
    if (s.empty()) return 0.0;
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(s.size())));
    return static_cast<double>(s[std::clamp<size_t>(rank, 1, s.size()) - 1]) / 1000.0;
  };
  out.put("p50_us", at(0.50));
  out.put("p99_us", at(0.99));
  out.put("max_us", s.empty() ? 0.0 : static_cast<double>(s.back()) / 1000.0);
  out.put("frames", static_cast<double>(s.size()));
  out.put("lost", static_cast<double>(expected - static_cast<int>(s.size())));
}

// A condition that a callback thread sets once and the side's main thread
// waits for, without polling (a poll would count in the side's CPU time).
class Signal {
 public:
  void set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// How long a side waits for its peer's connection or a step of the other
// side; only a guard against a broken run.
inline constexpr std::chrono::seconds kStepLimit{20};

// The host reports "port" first, then its figures; the client gets the port.
// Through the host and client transports (latency, idle, listen) or two
// engines (bulk).
void transportHost(const Certs& certs, const Workload& work, Report& out);
void transportClient(const Certs& certs, const Workload& work, uint16_t port, Report& out);
// The QUIC layer alone, one thread per side.
void layerHost(const Certs& certs, const Workload& work, Report& out);
void layerClient(const Certs& certs, const Workload& work, uint16_t port, Report& out);
// The flood and the client that tries to get in (flood only).
void floodClient(const Certs& certs, const Workload& work, uint16_t port, Report& out);
// Datagrams that the kernel dropped for the UDP socket on `port` of this
// network namespace, for want of room in its receive buffer.
uint64_t udpSocketDrops(uint16_t port);
// Plain UDP, 1200-byte datagrams, no QUIC (latency only).
void udpSender(const Workload& work, Report& out);
void udpReceiver(const Workload& work, uint16_t port, Report& out);

}  // namespace velto::bench
