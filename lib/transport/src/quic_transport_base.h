// Message framing shared by both endpoints: a 4-byte little-endian payload
// length, then the serialized protobuf message. Reassembles frames from the
// stream chunks that the QUIC engine hands over, one state per stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace velto::remote {

class QuicTransportBase {
 public:
  using Clock = std::chrono::steady_clock;
  // Called once per complete frame with the payload in place (valid only
  // during the call), its length and when its header became complete.
  using FrameCallback = std::function<bool(uint8_t* payload, size_t size, Clock::time_point frameStart)>;

  // Largest payload a peer may announce. Well above any video frame; a
  // larger announcement is refused instead of being reserved.
  static constexpr uint32_t kMaxFramePayload = 32u * 1024 * 1024;

  struct Accumulator {
    std::vector<uint8_t> buffer;
    uint32_t expectedSize = 0;
    Clock::time_point frameStart;
    // Set once the stream announced an oversized frame: its bytes are
    // dropped until the accumulators are cleared, since the frame boundaries
    // are lost.
    bool refused = false;
  };

  virtual ~QuicTransportBase() = default;

  static std::string serialize(const google::protobuf::Message& message);

  // Appends a chunk of stream `streamId` and calls `onFrame` for every frame
  // it completes, in order. False for a null or empty chunk, a missing
  // callback, or a stream whose frame exceeded kMaxFramePayload.
  bool readRawProtoMessagesFromBuffer(uint32_t streamId, void* data, size_t length,
                                      const FrameCallback& onFrame);

  std::shared_ptr<Accumulator> getAccumulator(uint32_t streamId);

  // Drops every stream's partial frame; call on each disconnection.
  void clearAccumulator();

 private:
  std::mutex accumulatorsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<Accumulator>> accumulators;
};

// Cursor over one received chunk that copies into an accumulator's buffer.
class QuicPacketReader {
 public:
  QuicPacketReader(const void* data, size_t size, std::vector<uint8_t>& target)
      : data(static_cast<const uint8_t*>(data)), size(size), target(target) {}

  bool hasUnreadBytes() const { return readOffset < size; }

  // Appends up to `count` unread bytes to the target.
  void tryRead(uint64_t count);

 private:
  const uint8_t* data;
  size_t size;
  std::vector<uint8_t>& target;
  size_t readOffset = 0;
};

}  // namespace velto::remote
