// The figures of the examples' progress lines: a frame's trip from the
// host's send to the client's receipt, joined from the two sides' metrics
// records, and the formatting of rates and latencies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velto::examples {

// Timestamps are the metrics records' microseconds of the monotonic clock,
// which both ends share only when they run on one machine. Called from the
// threads that see the records (the engine's, the encoder's, the
// application's), with their locks held: nothing here blocks for long.
class FrameLatency {
 public:
  void sentStart(uint32_t frameId, uint64_t micros);
  void receiveEnd(uint32_t frameId, uint64_t micros);
  // The trips completed since the previous call, in microseconds.
  std::vector<uint64_t> takeCompleted();

 private:
  struct Ends {
    uint64_t sentStart = 0;
    uint64_t receiveEnd = 0;
  };
  // A frame whose other end never comes (lost records) is dropped once this
  // many newer frames wait.
  static constexpr size_t kMaxPending = 4096;

  void complete(std::map<uint32_t, Ends>::iterator it);

  std::mutex mutex;  // guards pending and completed
  std::map<uint32_t, Ends> pending;
  std::vector<uint64_t> completed;
};

// The timing of the progress lines: one a second from `start`, each with
// the byte rate since the one before.
class ProgressClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ProgressClock(Clock::time_point start) : start(start), next(start + std::chrono::seconds(1)) {}

  bool due(Clock::time_point now) const { return now >= next; }
  struct Line {
    double elapsed;    // seconds since the start
    std::string rate;  // of the bytes since the previous line, as formatMbits gives it
  };
  // The figures of the line due at `now`, with `totalBytes` sent or received
  // so far; the next line is due a second later.
  Line take(Clock::time_point now, uint64_t totalBytes);

 private:
  Clock::time_point start;
  Clock::time_point next;
  Clock::time_point last = start;
  uint64_t lastBytes = 0;
};

// For printf's %llu.
inline unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// "10.0 s".
std::string formatSeconds(double seconds);
// "12.34 Mbit/s" for `bytes` in `seconds`.
std::string formatMbits(uint64_t bytes, double seconds);
// "latency p50 0.42 ms (59 frames)", or "latency -" without samples.
std::string formatLatency(std::vector<uint64_t> micros);

}  // namespace velto::examples
