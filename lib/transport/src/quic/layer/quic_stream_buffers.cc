/*
 * Implements the send and receive queues of a stream as lists of chunks. In SendBuffer, offsets
 * are absolute stream positions with base_ <= sent_ <= end_: append advances end_, unsentIov
 * exposes the range from sent_ to end_, and acked frees chunks at the front by advancing base_.
 * RecvBuffer gathers incoming bytes at the back while read consumes them from the front.
 */
#include "quic/layer/quic_stream_buffers.h"

#include <algorithm>
#include <cstring>

namespace velto::remote::quic {

void SendBuffer::append(const uint8_t* data, size_t len) {
  while (len > 0) {
    size_t used = static_cast<size_t>((end_ - base_) % kChunkSize);
    // The held bytes fill the chunks exactly, as with 131072 bytes in two chunks, or there are
    // none at all (0 == 0). Otherwise the last chunk still has room.
    if (used == 0 && end_ - base_ == chunks_.size() * kChunkSize) {
      chunks_.emplace_back(new uint8_t[kChunkSize]);
    }
    size_t n = std::min(len, kChunkSize - used);
    memcpy(chunks_.back().get() + used, data, n);
    end_ += n;
    data += n;
    len -= n;
  }
}

// Leaves sent_ alone, so a repeated call yields the same bytes until markSent is called.
size_t SendBuffer::unsentIov(ngtcp2_vec* iov, size_t maxIov) const {
  size_t count = 0;
  uint64_t offset = sent_;
  while (count < maxIov && offset < end_) {
    // With base_ 0, sent_ 70000 and end_ 140000, the first vector starts 4464 bytes into chunk 1
    // and has 61072 bytes; the second has the 8928 bytes of chunk 2.
    size_t chunk = static_cast<size_t>((offset - base_) / kChunkSize);
    size_t within = static_cast<size_t>((offset - base_) % kChunkSize);
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunkSize - within, end_ - offset));
    iov[count].base = chunks_[chunk].get() + within;
    iov[count].len = n;
    ++count;
    offset += n;
  }
  return count;
}

void SendBuffer::acked(uint64_t offset, uint64_t len) {
  if (offset > acked_) return;  // out of order: keep everything
  acked_ = std::max(acked_, offset + len);
  // Only whole chunks go: with base_ 0 and 150000 bytes acknowledged out of more, two are freed,
  // base_ becomes 131072 and the third chunk stays.
  while (!chunks_.empty() && acked_ - base_ >= kChunkSize) {
    chunks_.pop_front();
    base_ += kChunkSize;
  }
  // A fully acknowledged last chunk is freed too, so an idle stream holds
  // nothing; the next append starts a fresh chunk at the same offset.
  if (acked_ == end_ && !chunks_.empty()) {
    chunks_.clear();
    base_ = end_;
  }
}

void RecvBuffer::append(const uint8_t* data, size_t len) {
  if (len == 0) return;
  size_ += len;
  // Packets bring about a kilobyte each: gather them into larger chunks.
  static constexpr size_t kChunkSize = 64 * 1024;
  // Inserting within the spare capacity never reallocates, so the bytes already gathered are not
  // copied again.
  if (!chunks_.empty() && chunks_.back().capacity() - chunks_.back().size() >= len) {
    chunks_.back().insert(chunks_.back().end(), data, data + len);
    return;
  }
  chunks_.emplace_back();
  chunks_.back().reserve(std::max(len, kChunkSize));
  chunks_.back().assign(data, data + len);
}

size_t RecvBuffer::read(uint8_t* out, size_t len) {
  size_t done = 0;
  while (done < len && !chunks_.empty()) {
    std::vector<uint8_t>& front = chunks_.front();
    size_t n = std::min(len - done, front.size() - frontOffset_);
    memcpy(out + done, front.data() + frontOffset_, n);
    done += n;
    frontOffset_ += n;
    // A chunk is released only when read to its end; until then frontOffset_ marks where the next
    // read resumes.
    if (frontOffset_ == front.size()) {
      chunks_.pop_front();
      frontOffset_ = 0;
    }
  }
  size_ -= done;
  return done;
}

size_t RecvBuffer::clear() {
  size_t dropped = size_;
  chunks_.clear();
  frontOffset_ = 0;
  size_ = 0;
  return dropped;
}

}  // namespace velto::remote::quic
