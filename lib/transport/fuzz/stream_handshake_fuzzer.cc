// The stream handshake unit reader against a plain reading of the same
// bytes: the input's first byte gives how many reads the rest is cut into,
// the next bytes their sizes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quic/stream_handshake.h"

using velto::remote::HandshakeUnitReader;
using velto::remote::kMaxSize;
using Status = HandshakeUnitReader::Status;

namespace {

// With a first byte of 2, size bytes 0 and 3 and 30 bytes after them, the reads are 1, 16 and 13
// bytes long: each size byte b asks for 1 + 5b bytes, and what remains forms a last read. An input
// too short to hold its size bytes gives no reads.
std::vector<std::string> cut(const uint8_t* data, size_t size) {
  std::vector<std::string> reads;
  if (size == 0) return reads;
  const size_t cuts = data[0] % 8;
  size_t at = 1 + cuts;
  if (at > size) return reads;
  for (size_t i = 0; i < cuts && at < size; ++i) {
    const size_t n = std::min<size_t>(1 + data[1 + i] * 5, size - at);
    reads.emplace_back(reinterpret_cast<const char*>(data + at), n);
    at += n;
  }
  if (at < size) reads.emplace_back(reinterpret_cast<const char*>(data + at), size - at);
  return reads;
}

// Needs at least 4 bytes. Going through uint8_t stops a char above 0x7f from sign-extending over
// the other bytes; a set top bit in the fourth byte makes the result negative.
int32_t le32(const std::string& bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HandshakeUnitReader reader;
  std::string pending;  // the reference: bytes of the unit so far
  std::vector<std::string> reads = cut(data, size);
  for (size_t r = 0; r < reads.size(); ++r) {
    // A copy, because the insert further down may reallocate the vector while this read is still
    // in use.
    const std::string read = reads[r];
    const auto result = reader.feed(reinterpret_cast<const uint8_t*>(read.data()), read.size());
    FUZZ_CHECK(result.consumed <= read.size(), "consumed %zu of %zu", result.consumed, read.size());

    const std::string whole = pending + read;
    Status expected = Status::kIncomplete;
    // Stays at the full read for incomplete and refused units alike; only a completed unit can
    // leave bytes over.
    size_t consumed = read.size();
    int32_t n = 0;
    if (whole.size() >= 4) {
      n = le32(whole);
      const size_t there = whole.size() - 4;
      if (n < 0) {
        expected = Status::kTooSmall;
      } else if (n > kMaxSize) {
        // Refused as too small while its bytes have not all come.
        expected = static_cast<size_t>(n) > there ? Status::kTooSmall : Status::kTooBig;
      } else if (whole.size() >= 4 + static_cast<size_t>(n)) {
        expected = Status::kComplete;
        // With 3 bytes pending, a length of 5 and a read of 10, the unit takes 9 bytes, 6 of them
        // from this read, and 4 are left. The subtraction cannot wrap, since pending never holds a
        // whole unit.
        consumed = 4 + static_cast<size_t>(n) - pending.size();
      }
    }
    FUZZ_CHECK(result.status == expected, "read %zu: status %d, the reference says %d", r,
               static_cast<int>(result.status), static_cast<int>(expected));
    FUZZ_CHECK(result.consumed == consumed, "read %zu: consumed %zu, the reference says %zu", r, result.consumed,
               consumed);
    if (expected == Status::kIncomplete) {
      pending = whole;
      FUZZ_CHECK(reader.held() == pending.size(), "holds %zu, the reference %zu", reader.held(), pending.size());
      continue;
    }
    // The message is compared before reset(), while the reader still holds the unit. A length of 0
    // is a complete unit with an empty message.
    if (expected == Status::kComplete) {
      FUZZ_CHECK(reader.messageSize() == static_cast<size_t>(n), "message of %zu bytes, %d announced",
                 reader.messageSize(), n);
      FUZZ_CHECK(whole.compare(4, static_cast<size_t>(n), reinterpret_cast<const char*>(reader.message()),
                               reader.messageSize()) == 0,
                 "the message differs from the unit's bytes");
      // What follows the unit in this read starts over, as after a refusal.
      reader.reset();
      // The remainder becomes the very next read. Each completed unit takes at least one byte of
      // its read, so the remainders shrink and the loop ends.
      if (consumed < read.size()) reads.insert(reads.begin() + static_cast<long>(r) + 1, read.substr(consumed));
    }
    // Reached after a completed unit and after a refusal. A refused read is dropped whole, and the
    // reader must then hold nothing without a reset() from here.
    pending.clear();
    FUZZ_CHECK(reader.held() == 0, "holds %zu after the unit ended", reader.held());
  }
  return 0;
}
