// Framing and reassembly over several streams against a plain parser of the
// same bytes. The input is a list of steps: a step byte picks one of four
// streams and a chunk size (or, as 0xff, clears every accumulator), and
// that many bytes follow as the stream's next chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quic_transport_base.h"

using velto::remote::QuicTransportBase;

namespace {

constexpr uint32_t kStreams[] = {0, 4, 8, 12};

// One stream as the wire defines it: frames of a 4-byte little-endian
// length and that many bytes, back to back.
struct ReferenceStream {
  std::string bytes;
  bool refused = false;

  // The frames that `chunk` completes; false when the stream is refused.
  bool take(const std::string& chunk, std::vector<std::string>& frames) {
    if (refused) return false;
    bytes += chunk;
    while (bytes.size() >= 4) {
      const uint32_t n = static_cast<uint8_t>(bytes[0]) | static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
                         static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
      if (n > QuicTransportBase::kMaxFramePayload) {
        refused = true;
        bytes.clear();
        return false;
      }
      if (bytes.size() - 4 < n) break;
      frames.push_back(bytes.substr(4, n));
      bytes.erase(0, 4 + static_cast<size_t>(n));
    }
    return true;
  }
};

}  // namespace


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuicTransportBase framing;
  ReferenceStream reference[4];
  size_t at = 0;
  while (at < size) {
    const uint8_t step = data[at++];
    if (step == 0xff) {
      framing.clearAccumulator();
      for (auto& stream : reference) stream = ReferenceStream();
      continue;
    }
    const size_t which = step & 3;
    const size_t length = std::min<size_t>(1 + (step >> 2) * 3, size - at);
    if (length == 0) break;
    std::string chunk(reinterpret_cast<const char*>(data + at), length);
    at += length;

    std::vector<std::string> delivered;
    const bool accepted = framing.readRawProtoMessagesFromBuffer(
        kStreams[which], chunk.data(), chunk.size(), [&](uint8_t* payload, size_t n, auto) {
          delivered.emplace_back(reinterpret_cast<const char*>(payload), n);
          return true;
        });
    std::vector<std::string> expected;
    const bool expectAccepted = reference[which].take(chunk, expected);
    FUZZ_CHECK(accepted == expectAccepted, "stream %u: accepted %d, the reference %d", kStreams[which], accepted,
               expectAccepted);
    FUZZ_CHECK(delivered.size() == expected.size(), "stream %u: %zu frames delivered, the reference has %zu",
               kStreams[which], delivered.size(), expected.size());
    for (size_t i = 0; i < delivered.size(); ++i) {
      FUZZ_CHECK(delivered[i] == expected[i], "stream %u: frame %zu differs", kStreams[which], i);
    }
  }
  return 0;
}
