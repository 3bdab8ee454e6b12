#include "quic_transport_base.h"

#include <google/protobuf/message.h>

#include <algorithm>
#include <new>

#include "log.h"

namespace velto::remote {

namespace {
constexpr size_t kHeaderSize = 4;
}

std::string QuicTransportBase::serialize(const google::protobuf::Message& message) {
  const size_t size = message.ByteSizeLong();
  const uint32_t n = static_cast<uint32_t>(size);
  // The message goes straight into the frame, with the sizes just
  // computed: no second string of a video frame's size to allocate, fill
  // and copy.
  std::string frame(kHeaderSize + size, '\0');
  for (size_t i = 0; i < kHeaderSize; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(&frame[kHeaderSize]));
  return frame;
}

QuicTransportBase::QuicTransportBase(size_t maxBufferedBytes) : maxBufferedBytes(maxBufferedBytes) {}

bool QuicTransportBase::readRawProtoMessagesFromBuffer(uint32_t streamId, void* data, size_t length,
                                                       const FrameCallback& onFrame) {
  if (data == nullptr || length == 0) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Empty buffered passed to method!", __func__, __LINE__);
    return false;
  }
  if (!onFrame) {
    _stub_log(kTagTransport, kLogError,
              "%s(%d): ProtoMessage callback should be set in order for method to work!", __func__, __LINE__);
    return false;
  }

  // The lookup and the limit's verdict under one lock: this runs for every
  // chunk.
  bool limitReached = false;
  const std::shared_ptr<Accumulator> acc = lookUp(streamId, limitReached);
  if (acc->refused || limitReached) return false;

  std::vector<uint8_t>& buffer = acc->buffer;
  QuicPacketReader reader(data, length, buffer);
  while (reader.hasUnreadBytes()) {
    if (acc->expectedSize == 0) {
      if (!growBuffer(*acc, streamId, kHeaderSize, kHeaderSize)) return false;
      reader.tryRead(kHeaderSize - buffer.size());
      if (buffer.size() == kHeaderSize) {
        const uint32_t n = static_cast<uint32_t>(buffer[0]) | static_cast<uint32_t>(buffer[1]) << 8 |
                           static_cast<uint32_t>(buffer[2]) << 16 | static_cast<uint32_t>(buffer[3]) << 24;
        if (n > kMaxFramePayload) {
          _stub_log(kTagTransport, kLogError,
                    "%s(%d): Stream %u announced a frame of %u bytes, above the limit of %u bytes; "
                    "dropping the stream's data until disconnection",
                    __func__, __LINE__, streamId, n, kMaxFramePayload);
          acc->refused = true;
          freeBuffer(*acc);
          return false;
        }
        acc->expectedSize = n;
        acc->frameStart = Clock::now();
      }
    }
    const uint64_t frameSize = uint64_t{acc->expectedSize} + kHeaderSize;
    const uint64_t wanted = std::min<uint64_t>(frameSize - buffer.size(), reader.unreadBytes());
    if (!growBuffer(*acc, streamId, buffer.size() + wanted, frameSize)) return false;
    reader.tryRead(wanted);
    if (buffer.size() == frameSize) {
      onFrame(buffer.data() + kHeaderSize, acc->expectedSize, acc->frameStart);
      // The rest of the chunk belongs to a stream that is gone.
      if (acc->detached) return true;
      buffer.clear();
      acc->expectedSize = 0;
      if (buffer.capacity() > kKeptCapacity) freeBuffer(*acc);
    }
  }
  return true;
}

bool QuicTransportBase::growBuffer(Accumulator& acc, uint32_t streamId, size_t needed, uint64_t frameSize) {
  std::vector<uint8_t>& buffer = acc.buffer;
  const size_t capacity = buffer.capacity();
  if (needed <= capacity) return true;
  // Doubling keeps the copies of a large frame few; the frame's own size
  // caps it, so what a peer announces is never held before it arrives.
  size_t target = std::max<size_t>(needed, std::min<uint64_t>(frameSize, 2 * uint64_t{capacity}));
  {
    std::lock_guard<std::mutex> lock(accumulatorsMutex);
    const size_t room = maxBufferedBytes - (buffered - capacity);
    if (!limitExceeded && needed <= room) {
      target = std::min(target, room);
      try {
        buffer.reserve(target);
        buffered += buffer.capacity() - capacity;
        return true;
      } catch (const std::bad_alloc&) {
        // Counted like the limit: the connection cannot hold the frame.
      }
    }
    limitExceeded = true;
  }
  _stub_log(kTagTransport, kLogError,
            "%s(%d): Stream %u needs %zu bytes of frame buffer, which takes the connection above its limit of %zu "
            "bytes; dropping the connection's stream data until disconnection",
            __func__, __LINE__, streamId, needed, maxBufferedBytes);
  freeBuffer(acc);
  acc.expectedSize = 0;
  return false;
}

void QuicTransportBase::freeBuffer(Accumulator& acc) {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  if (!acc.detached) buffered -= acc.buffer.capacity();
  std::vector<uint8_t>().swap(acc.buffer);
}

std::shared_ptr<QuicTransportBase::Accumulator> QuicTransportBase::getAccumulator(uint32_t streamId) {
  bool limitReached = false;
  return lookUp(streamId, limitReached);
}

std::shared_ptr<QuicTransportBase::Accumulator> QuicTransportBase::lookUp(uint32_t streamId, bool& limitReached) {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  limitReached = limitExceeded;
  // A stream's bytes come chunk after chunk: the stream of the previous
  // lookup is found again without hashing its id.
  if (!lastAccumulator || lastStreamId != streamId) {
    std::shared_ptr<Accumulator>& acc = accumulators[streamId];
    if (!acc) acc = std::make_shared<Accumulator>();
    lastStreamId = streamId;
    lastAccumulator = acc;
  }
  return lastAccumulator;
}

void QuicTransportBase::releaseAccumulator(uint32_t streamId) {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  const auto it = accumulators.find(streamId);
  if (it == accumulators.end()) return;
  buffered -= it->second->buffer.capacity();
  it->second->detached = true;
  if (lastAccumulator == it->second) lastAccumulator.reset();
  accumulators.erase(it);
}

void QuicTransportBase::clearAccumulator() {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  for (const auto& entry : accumulators) entry.second->detached = true;
  accumulators.clear();
  lastAccumulator.reset();
  buffered = 0;
  limitExceeded = false;
}

size_t QuicTransportBase::bufferedBytes() const {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  return buffered;
}

bool QuicTransportBase::bufferLimitExceeded() const {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  return limitExceeded;
}

}  // namespace velto::remote
