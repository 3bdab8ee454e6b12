// Conversions of event arguments into record fields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "type_safe_id.h"

namespace velto::remote {

// 32-bit record fields keep the low 32 bits of wider values.
inline uint32_t low32(RenderedFrameId id) { return static_cast<uint32_t>(get(id)); }
inline uint32_t low32(size_t value) { return static_cast<uint32_t>(value); }

// Time since the steady clock's epoch, truncated to whole microseconds.
inline uint64_t microsSinceEpoch(std::chrono::steady_clock::time_point point) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(point.time_since_epoch()).count());
}

}  // namespace velto::remote
