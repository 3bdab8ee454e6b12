#include "quic_transport_base.h"

#include <google/protobuf/message.h>

#include <algorithm>

#include "log.h"

namespace velto::remote {

namespace {
constexpr size_t kHeaderSize = 4;
}

void QuicPacketReader::tryRead(uint64_t count) {
  const uint64_t k = std::min<uint64_t>(count, size - readOffset);
  if (k == 0) return;
  target.insert(target.end(), data + readOffset, data + readOffset + k);
  readOffset += k;
}

std::string QuicTransportBase::serialize(const google::protobuf::Message& message) {
  const uint32_t n = static_cast<uint32_t>(message.ByteSizeLong());
  std::string frame;
  frame.reserve(kHeaderSize + n);
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  frame += message.SerializeAsString();
  return frame;
}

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

  const std::shared_ptr<Accumulator> acc = getAccumulator(streamId);
  if (acc->refused) return false;

  std::vector<uint8_t>& buffer = acc->buffer;
  QuicPacketReader reader(data, length, buffer);
  while (reader.hasUnreadBytes()) {
    if (acc->expectedSize == 0) {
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
          std::vector<uint8_t>().swap(buffer);
          return false;
        }
        acc->expectedSize = n;
        if (buffer.capacity() < kHeaderSize + n) buffer.reserve(kHeaderSize + n);
        acc->frameStart = Clock::now();
      }
    }
    const uint64_t frameSize = uint64_t{acc->expectedSize} + kHeaderSize;
    reader.tryRead(frameSize - buffer.size());
    if (buffer.size() == frameSize) {
      onFrame(buffer.data() + kHeaderSize, acc->expectedSize, acc->frameStart);
      buffer.clear();
      acc->expectedSize = 0;
    }
  }
  return true;
}

std::shared_ptr<QuicTransportBase::Accumulator> QuicTransportBase::getAccumulator(uint32_t streamId) {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  std::shared_ptr<Accumulator>& acc = accumulators[streamId];
  if (!acc) acc = std::make_shared<Accumulator>();
  return acc;
}

void QuicTransportBase::clearAccumulator() {
  std::lock_guard<std::mutex> lock(accumulatorsMutex);
  accumulators.clear();
}

}  // namespace velto::remote
