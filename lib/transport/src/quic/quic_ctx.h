// The system's state of one QUIC connection and of each of its streams. The
// engine owns the connection context, the connection context its stream
// contexts; the QUIC layer carries plain pointers to them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <vector>

#include "quic/message_queue.h"
#include "quic/stream_handshake.h"
#include "velto_remote.pb.h"

namespace velto::remote {

class QuicEngine;

namespace quic {
class QuicConnection;
class QuicStream;
}  // namespace quic

// The streams a client opens, in this order, and that the connected notice
// waits for.
extern const std::vector<StreamType> kExpectedStreams;

struct QuicStreamCtx {
  static constexpr size_t kReadBufferSize = 524288;

  // `blocking`: whether senders wait for room in the stream's send queue.
  explicit QuicStreamCtx(bool blocking);
  // Closes the send queue, which a waiting sender may still share: it fails
  // at once instead of waiting for room that no writer will make.
  ~QuicStreamCtx();

  QuicStreamCtx(const QuicStreamCtx&) = delete;
  QuicStreamCtx& operator=(const QuicStreamCtx&) = delete;

  uint64_t id = UINT64_MAX;
  // Written under the engine lock and the connection-state lock; senders
  // read it under the latter.
  StreamType type = STREAM_TYPE_UNKNOWN;
  quic::QuicStream* stream = nullptr;  // null once the stream closed
  QuicEngine* engine = nullptr;
  // Every read of the stream lands here; message bytes go to the delegate
  // in place.
  std::array<uint8_t, kReadBufferSize> readBuffer;

  // Guards the pending message and the unsent handshake bytes.
  std::mutex writeMutex;
  std::string pendingMessage;
  uint32_t writtenOffset = 0;
  uint32_t pendingMessageId = 0;
  // Handshake bytes the stream has not taken yet; they go out before any
  // message.
  std::string handshakeUnsent;

  bool handshakeDone = false;
  // Shared with a sender that may still wait inside it when the context is
  // destroyed: closing fails that sender, and the queue outlives its return.
  std::shared_ptr<quic::MessageQueue> sendQueue;
  bool locallyInitiated = false;
  HandshakeUnitReader handshakeReader;
};

struct QuicConnCtx {
  QuicConnCtx(quic::QuicConnection* conn, QuicEngine* engine);
  // Waits for the connected task, then destroys the stream contexts and
  // closes the datagram queue.
  ~QuicConnCtx();

  QuicConnCtx(const QuicConnCtx&) = delete;
  QuicConnCtx& operator=(const QuicConnCtx&) = delete;

  // Outgoing datagrams; shared with a sender for the length of its call.
  std::shared_ptr<quic::MessageQueue> datagramQueue;
  // The layer's connection; cleared (under the connection-state lock) when
  // the layer reports it closed.
  quic::QuicConnection* conn;
  QuicEngine* engine;
  std::future<void> connectedFuture;
  // In the order in which the layer created the streams. Changed under the
  // engine lock and the connection-state lock.
  std::vector<std::unique_ptr<QuicStreamCtx>> streams;
  size_t minDatagramSize;
  std::string pendingDatagram;
  uint32_t pendingDatagramId = 0;
  // The pending datagram was declined for size: the layer offers room again
  // only once it grows or datagram writing is switched back on.
  bool pendingDatagramDeclined = false;
  std::queue<StreamType> pendingStreamTypes;
};

// The first stream context of `type`, or null. A caller that holds only
// the connection-state lock (EngineCtx::withConnection) only reads it.
QuicStreamCtx* findStreamByType(const QuicConnCtx* conn, StreamType type);

// Whether every type of kExpectedStreams has a stream whose handshake is done.
bool checkIfAllStreamsCompletedHandshake(QuicConnCtx* conn);

}  // namespace velto::remote
