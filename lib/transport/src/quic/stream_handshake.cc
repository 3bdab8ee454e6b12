#include "quic/stream_handshake.h"

#include <algorithm>

namespace velto::remote {
namespace {

constexpr size_t kPrefixSize = 4;

int32_t readLength(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Whether a unit that announces `n` bytes, of which `there` have come, is
// refused, and with which status; kIncomplete when it is not refused.
// Checked in this order: a length beyond the bytes there (every negative
// one counts as such) before a length above kMaxSize.
HandshakeUnitReader::Status refusalOf(int32_t n, size_t there) {
  using Status = HandshakeUnitReader::Status;
  if (n < 0) return Status::kTooSmall;
  if (n <= kMaxSize) return Status::kIncomplete;
  return static_cast<size_t>(n) > there ? Status::kTooSmall : Status::kTooBig;
}

}  // namespace

std::string makeHandshakeUnit(const std::string& message) {
  const auto n = static_cast<uint32_t>(message.size());
  std::string unit;
  unit.reserve(kPrefixSize + message.size());
  for (int shift = 0; shift < 32; shift += 8) unit.push_back(static_cast<char>((n >> shift) & 0xff));
  unit += message;
  return unit;
}

HandshakeUnitReader::Result HandshakeUnitReader::feed(const uint8_t* data, size_t length) {
  message_ = nullptr;
  messageSize_ = 0;

  // The usual case: the whole unit in one read, parsed in place.
  if (held_.empty() && length >= kPrefixSize) {
    const int32_t n = readLength(data);
    const Status refusal = refusalOf(n, length - kPrefixSize);
    if (refusal != Status::kIncomplete) return {refusal, length};
    if (static_cast<size_t>(n) <= length - kPrefixSize) {
      message_ = data + kPrefixSize;
      messageSize_ = static_cast<size_t>(n);
      return {Status::kComplete, kPrefixSize + static_cast<size_t>(n)};
    }
  }

  size_t used = 0;
  auto take = [&](size_t wanted) {
    const size_t count = std::min(wanted, length - used);
    held_.append(reinterpret_cast<const char*>(data) + used, count);
    used += count;
  };
  if (held_.size() < kPrefixSize) {
    take(kPrefixSize - held_.size());
    if (held_.size() < kPrefixSize) return {Status::kIncomplete, length};
  }
  const int32_t n = readLength(reinterpret_cast<const uint8_t*>(held_.data()));
  const Status refusal = refusalOf(n, held_.size() - kPrefixSize + (length - used));
  if (refusal != Status::kIncomplete) {
    reset();
    return {refusal, length};
  }
  const size_t unitSize = kPrefixSize + static_cast<size_t>(n);
  take(unitSize - held_.size());
  if (held_.size() < unitSize) return {Status::kIncomplete, length};
  message_ = reinterpret_cast<const uint8_t*>(held_.data()) + kPrefixSize;
  messageSize_ = static_cast<size_t>(n);
  return {Status::kComplete, used};
}

void HandshakeUnitReader::reset() {
  held_.clear();
  held_.shrink_to_fit();
  message_ = nullptr;
  messageSize_ = 0;
}

}  // namespace velto::remote
