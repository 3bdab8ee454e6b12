/*
 * Joins send and receive times by frame id into latencies, and formats the progress figures.
 * Either end may arrive first: whichever comes second completes the pair, and takeCompleted()
 * empties the finished list.
 */
#include "stream_figures.h"

#include <algorithm>
#include <cstdio>

namespace velto::examples {

void FrameLatency::sentStart(uint32_t frameId, uint64_t micros) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = pending.try_emplace(frameId).first;
  // The first time reported for a frame wins; later duplicates are ignored.
  if (it->second.sentStart == 0) it->second.sentStart = micros;
  complete(it);
}

void FrameLatency::receiveEnd(uint32_t frameId, uint64_t micros) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = pending.try_emplace(frameId).first;
  if (it->second.receiveEnd == 0) it->second.receiveEnd = micros;
  complete(it);
}

// Called with the mutex held. A pair whose receipt precedes its send is dropped, since the
// unsigned difference would wrap to a huge value. Trimming starts at the lowest frame id.
void FrameLatency::complete(std::map<uint32_t, Ends>::iterator it) {
  const Ends ends = it->second;
  if (ends.sentStart != 0 && ends.receiveEnd != 0) {
    if (ends.receiveEnd >= ends.sentStart) completed.push_back(ends.receiveEnd - ends.sentStart);
    pending.erase(it);
  }
  while (pending.size() > kMaxPending) pending.erase(pending.begin());
}

std::vector<uint64_t> FrameLatency::takeCompleted() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<uint64_t> taken;
  taken.swap(completed);
  return taken;
}

ProgressClock::Line ProgressClock::take(Clock::time_point now, uint64_t totalBytes) {
  using Seconds = std::chrono::duration<double>;
  Line line{Seconds(now - start).count(), formatMbits(totalBytes - lastBytes, Seconds(now - last).count())};
  lastBytes = totalBytes;
  last = now;
  // Advances from the previous due time, not from `now`, so a late line does not shift the
  // schedule: one due at 1.0 s but taken at 1.3 s leaves the next due at 2.0 s.
  next += std::chrono::seconds(1);
  return line;
}

std::string formatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f s", seconds);
  return text;
}

std::string formatMbits(uint64_t bytes, double seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f Mbit/s", seconds > 0 ? static_cast<double>(bytes) * 8 / 1e6 / seconds : 0.0);
  return text;
}

std::string formatLatency(std::vector<uint64_t> micros) {
  if (micros.empty()) return "latency -";
  // With an even count this is the upper of the two middle values: index 2 of 4.
  const auto middle = micros.begin() + static_cast<std::ptrdiff_t>(micros.size() / 2);
  std::nth_element(micros.begin(), middle, micros.end());
  char text[64];
  std::snprintf(text, sizeof(text), "latency p50 %.2f ms (%zu frames)", static_cast<double>(*middle) / 1000.0,
                micros.size());
  return text;
}

}  // namespace velto::examples
