// Byte buffers of one stream. ngtcp2 does not copy stream data: what a
// sender hands it must stay in place until acknowledged, so the send
// buffer is a list of fixed chunks that never move. The receive buffer
// holds the in-order bytes that the reader has not taken yet.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace velto::remote::quic {

class SendBuffer {
 public:
  void append(const uint8_t* data, size_t len);

  // Stream offset after the last byte appended.
  uint64_t endOffset() const { return end_; }
  // Bytes appended but not yet handed to ngtcp2.
  uint64_t unsent() const { return end_ - sent_; }
  // Fills up to `maxIov` vectors with unsent bytes in order; returns the
  // count.
  size_t unsentIov(ngtcp2_vec* iov, size_t maxIov) const;
  // `len` more bytes were handed to ngtcp2; never more than were unsent.
  // Returns the count taken.
  uint64_t markSent(uint64_t len) {
    uint64_t taken = len < unsent() ? len : unsent();
    sent_ += taken;
    return taken;
  }
  // The peer acknowledged [offset, offset + len); ngtcp2 reports these in
  // order. Chunks wholly below the acknowledged offset are freed.
  void acked(uint64_t offset, uint64_t len);
  // Bytes held (sent and unacknowledged, or unsent).
  uint64_t held() const { return end_ - base_; }

 private:
  static constexpr size_t kChunkSize = 64 * 1024;
  std::deque<std::unique_ptr<uint8_t[]>> chunks_;
  uint64_t base_ = 0;  // stream offset of chunks_.front()[0]
  uint64_t end_ = 0;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
};

class RecvBuffer {
 public:
  void append(const uint8_t* data, size_t len);
  // Moves up to `len` bytes into `out`; returns the count.
  size_t read(uint8_t* out, size_t len);
  size_t size() const { return size_; }
  // Drops everything (reading was shut down); returns the count dropped.
  size_t clear();

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  size_t frontOffset_ = 0;  // bytes of chunks_.front() already read
  size_t size_ = 0;
};

}  // namespace velto::remote::quic
