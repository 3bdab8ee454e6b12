// Message framing shared by both endpoints: a 4-byte little-endian payload
// length, then the serialized protobuf message. Reassembles frames from the
// stream chunks that the QUIC engine hands over, one state per stream.
#pragma once

#include <algorithm>
#include <atomic>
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
  // larger announcement is refused instead of being buffered.
  static constexpr uint32_t kMaxFramePayload = 32u * 1024 * 1024;

  // Buffer capacity the accumulators of one connection may hold together:
  // twice one largest frame in flight on each of the three stream types.
  // What a peer needs stays below it: a frame per type, one more on a
  // stream being replaced until its end is reported, and the capacity that
  // open streams keep between frames (kKeptCapacity each).
  static constexpr size_t kMaxBufferedBytes = 2 * 3 * size_t{kMaxFramePayload};

  // Capacity a stream's buffer keeps from one frame to the next; the
  // buffer of a larger frame is freed once the frame is delivered.
  static constexpr size_t kKeptCapacity = 4u * 1024 * 1024;

  // The application error with which an endpoint closes a connection whose
  // buffered frames passed the limit (see bufferLimitExceeded).
  static constexpr uint64_t kBufferLimitErrorCode = 2;
  static constexpr const char* kBufferLimitReason = "Receive buffer limit exceeded";

  struct Accumulator {
    // Grows with the bytes that arrive, never beyond the current frame.
    std::vector<uint8_t> buffer;
    uint32_t expectedSize = 0;
    Clock::time_point frameStart;
    // Set once the stream announced an oversized frame: its bytes are
    // dropped until the accumulators are cleared, since the frame boundaries
    // are lost.
    bool refused = false;
    // Set when the accumulator leaves the map (its stream released, or all
    // cleared): a reassembly still running on it stops.
    std::atomic<bool> detached{false};
  };

  // `maxBufferedBytes`: the connection's limit, kMaxBufferedBytes unless a
  // test wants a smaller one.
  explicit QuicTransportBase(size_t maxBufferedBytes = kMaxBufferedBytes);
  virtual ~QuicTransportBase() = default;

  static std::string serialize(const google::protobuf::Message& message);

  // Appends a chunk of stream `streamId` and calls `onFrame` for every frame
  // it completes, in order. False for a null or empty chunk, a missing
  // callback, a stream whose frame exceeded kMaxFramePayload, and, from the
  // chunk that would take the connection's buffers above their limit until
  // clearAccumulator, for every chunk (bufferLimitExceeded tells).
  bool readRawProtoMessagesFromBuffer(uint32_t streamId, void* data, size_t length,
                                      const FrameCallback& onFrame);

  std::shared_ptr<Accumulator> getAccumulator(uint32_t streamId);

  // Frees the accumulator of a stream that has ended, with its partial
  // frame; call from QuicEngineIfc::Delegate::onStreamClosed. Bytes that
  // come later under the same id start a new frame.
  void releaseAccumulator(uint32_t streamId);

  // Drops every stream's partial frame and the limit's verdict; call on
  // each disconnection.
  void clearAccumulator();

  // Capacity that the accumulators hold now, in bytes.
  size_t bufferedBytes() const;

  // Whether a chunk would have taken the connection's buffers above their
  // limit since the last clearAccumulator. The endpoint then closes the
  // connection with QuicEngineIfc::closeConnection(kBufferLimitErrorCode,
  // kBufferLimitReason); its bytes are refused until the disconnection
  // clears the accumulators.
  bool bufferLimitExceeded() const;

 private:
  // Makes room in the buffer of `acc` for `needed` bytes of a frame of
  // `frameSize` bytes, counted against the limit. False, with the error
  // line and the buffer freed, when the limit does not allow it.
  bool growBuffer(Accumulator& acc, uint32_t streamId, size_t needed, uint64_t frameSize);
  void freeBuffer(Accumulator& acc);
  // The stream's accumulator, made on first use, and in `limitReached` the
  // limit's verdict, both under one lock.
  std::shared_ptr<Accumulator> lookUp(uint32_t streamId, bool& limitReached);

  const size_t maxBufferedBytes;
  // Guards the map, the last lookup's result, the capacity count and the
  // limit's verdict.
  mutable std::mutex accumulatorsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<Accumulator>> accumulators;
  uint32_t lastStreamId = 0;
  std::shared_ptr<Accumulator> lastAccumulator;  // empty after a release or clear
  size_t buffered = 0;
  bool limitExceeded = false;
};

// Cursor over one received chunk that copies into an accumulator's buffer.
class QuicPacketReader {
 public:
  QuicPacketReader(const void* data, size_t size, std::vector<uint8_t>& target)
      : data(static_cast<const uint8_t*>(data)), size(size), target(target) {}

  bool hasUnreadBytes() const { return readOffset < size; }
  size_t unreadBytes() const { return size - readOffset; }

  // Appends up to `count` unread bytes to the target. Inline: it runs for
  // every chunk, often for a few bytes.
  void tryRead(uint64_t count) {
    const uint64_t k = std::min<uint64_t>(count, size - readOffset);
    if (k == 0) return;
    target.insert(target.end(), data + readOffset, data + readOffset + k);
    readOffset += k;
  }

 private:
  const uint8_t* data;
  size_t size;
  std::vector<uint8_t>& target;
  size_t readOffset = 0;
};

}  // namespace velto::remote
