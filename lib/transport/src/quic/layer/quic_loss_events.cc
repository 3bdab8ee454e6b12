/*
 * Recognises a lost-packet event in a qlog write by comparing two fixed pieces of text around the
 * variable-length time, without parsing the JSON.
 */
#include "quic/layer/quic_loss_events.h"

#include <algorithm>
#include <cstring>

namespace velto::remote::quic {

namespace {

constexpr char kEventStart[] = "\x1e{\"time\":";
constexpr char kLostName[] = ",\"name\":\"recovery:packet_lost\"";
// Without the terminator, which the event does not contain at this place.
constexpr size_t kEventStartLen = sizeof(kEventStart) - 1;
constexpr size_t kLostNameLen = sizeof(kLostName) - 1;
// The time is a number of at most this many characters.
constexpr size_t kMaxTimeLen = 32;

}  // namespace

bool isPacketLostEvent(const void* data, size_t len) {
  const auto* bytes = static_cast<const char*>(data);
  if (len < kEventStartLen + kLostNameLen || std::memcmp(bytes, kEventStart, kEventStartLen) != 0) return false;
  const char* time = bytes + kEventStartLen;
  // One more than the longest time, so that the comma after a 32-character time is still found.
  const size_t searched = std::min(len - kEventStartLen, kMaxTimeLen + 1);
  const auto* end = static_cast<const char*>(std::memchr(time, ',', searched));
  return end != nullptr && static_cast<size_t>(bytes + len - end) >= kLostNameLen &&
         std::memcmp(end, kLostName, kLostNameLen) == 0;
}

}  // namespace velto::remote::quic
