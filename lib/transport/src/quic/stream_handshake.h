// The first bytes of every stream direction: a 4-byte signed little-endian
// length N, then N bytes of a serialized CreateStreamRequest (from the
// stream's opener) or CreateStreamResponse (from the other side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velto::remote {

// Largest handshake message accepted, in bytes.
inline constexpr int32_t kMaxSize = 1024;

// Builds one handshake unit: the length prefix followed by `message`.
std::string makeHandshakeUnit(const std::string& message);

// Collects one handshake unit from the reads of a stream. A unit may arrive
// split across reads; its bytes are held here (at most 4 + kMaxSize) until
// the unit is whole, so they never reach the receiver as message bytes.
class HandshakeUnitReader {
 public:
  enum class Status {
    kIncomplete,  // the unit is not whole yet; every byte of the read is held
    kComplete,    // message() holds the unit's N bytes
    // N is more than the bytes there: below 0, or above kMaxSize before all
    // its bytes have come. The read and anything held are dropped.
    kTooSmall,
    // N above kMaxSize with all its bytes there: the read and anything held
    // are dropped.
    kTooBig,
  };

  struct Result {
    Status status;
    // Bytes of this read that belong to the unit or were dropped with it;
    // what follows them in the read are message bytes.
    size_t consumed;
  };

  // Takes the next read of the stream. After kComplete the reader is spent:
  // the caller stops feeding it (the stream's handshake is done), or calls
  // reset() to look for a new unit after a refusal of the parsed message.
  Result feed(const uint8_t* data, size_t length);

  // The unit's message after kComplete; valid until the next feed or reset.
  const uint8_t* message() const { return message_; }
  size_t messageSize() const { return messageSize_; }

  // Bytes held from earlier reads of an unfinished unit.
  size_t held() const { return held_.size(); }

  void reset();

 private:
  std::string held_;
  const uint8_t* message_ = nullptr;
  size_t messageSize_ = 0;
};

}  // namespace velto::remote
