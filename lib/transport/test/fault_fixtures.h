// Fixtures of the network-fault tests of the QUIC layer and the transports:
// byte patterns that a receiver checks as they arrive, and video frames that
// carry their sequence number and send time.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fault_case.h"
#include "fault_network.h"
#include "quic_transport_base.h"
#include "velto_remote.pb.h"

namespace velto::test {

using remote::DownstreamMessage;
using remote::Video;

// The byte at `offset` of stream `seed`'s pattern: a gap, a repeat or a
// swap anywhere shows as a wrong byte.
inline uint8_t patternByte(uint64_t seed, uint64_t offset) {
  uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> (8 * (offset & 7)));
}

inline std::string patternBytes(uint64_t seed, uint64_t offset, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(patternByte(seed, offset + i));
  return bytes;
}

inline uint32_t crcOf(uint32_t crc, const void* data, size_t size) {
  return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Checks one stream's bytes against a pattern as they arrive, without
// holding them.
class PatternChecker {
 public:
  explicit PatternChecker(uint64_t seed) : seed(seed) {}

  void take(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (size_t i = 0; i < size && firstWrong < 0; ++i) {
        if (bytes[i] != patternByte(seed, count + i)) firstWrong = static_cast<int64_t>(count + i);
      }
      crc = crcOf(crc, data, size);
      count += size;
    }
    cv.notify_all();
  }

  // Waits until `size` bytes came; false at the guard.
  bool waitFor(uint64_t size, std::chrono::seconds guard) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, guard, [&] { return count >= size; });
  }

  uint64_t received() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  // Offset of the first byte that differs from the pattern, or -1.
  int64_t firstMismatch() {
    std::lock_guard<std::mutex> lock(mutex);
    return firstWrong;
  }
  uint32_t checksum() {
    std::lock_guard<std::mutex> lock(mutex);
    return crc;
  }

 private:
  const uint64_t seed;
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t count = 0;
  int64_t firstWrong = -1;
  uint32_t crc = crcOf(0, nullptr, 0);
};

// A video message whose bitstream is frame `seq`'s pattern and whose
// metadata carries the sequence number and the send time.
inline DownstreamMessage videoFrame(uint64_t seq, size_t size) {
  DownstreamMessage message;
  Video* video = message.mutable_video();
  video->set_encoded_bitstream(patternBytes(seq, 0, size));
  video->set_key_frame(seq % 60 == 0);
  video->mutable_metadata()->set_rendered_frame_id(seq);
  video->mutable_metadata()->mutable_display_time()->set_timepoint_ns(static_cast<uint64_t>(steadyNowNs()));
  return message;
}

// Size of frame `seq` of a 60 fps stream: a key frame each second, smaller
// frames of varying size between.
inline size_t videoFrameSize(uint64_t seq, size_t meanBytes) {
  if (seq % 60 == 0) return meanBytes * 4;
  return meanBytes / 2 + static_cast<size_t>(patternByte(seq, 0)) * meanBytes / 255;
}

// Empty when `message` is frame `seq` intact; otherwise what is wrong.
inline std::string checkVideoFrame(const DownstreamMessage& message, uint64_t seq, size_t size) {
  if (!message.has_video()) return "no video";
  const Video& video = message.video();
  if (video.metadata().rendered_frame_id() != seq) {
    return "frame " + std::to_string(video.metadata().rendered_frame_id()) + " where " + std::to_string(seq) +
           " was due";
  }
  if (video.encoded_bitstream() != patternBytes(seq, 0, size)) return "frame " + std::to_string(seq) + " damaged";
  return "";
}

}  // namespace velto::test
