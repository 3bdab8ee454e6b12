/*
 * Builds and tears down the per-stream and per-connection state and answers which expected streams
 * are ready. Clients request streams in the order of the list below.
 */
#include "quic/quic_ctx.h"

#include "quic/layer/quic_connection.h"

namespace velto::remote {

const std::vector<StreamType> kExpectedStreams = {STREAM_TYPE_UPSTREAM, STREAM_TYPE_DOWNSTREAM, STREAM_TYPE_VIDEO};

QuicStreamCtx::QuicStreamCtx(bool blocking) : sendQueue(std::make_shared<quic::MessageQueue>(blocking)) {}

// Closing the queue wakes blocked senders, and others still sharing it are refused from then on.
QuicStreamCtx::~QuicStreamCtx() { sendQueue->clear(); }

QuicConnCtx::QuicConnCtx(quic::QuicConnection* conn, QuicEngine* engine)
    : datagramQueue(std::make_shared<quic::MessageQueue>(false)),
      conn(conn),
      engine(engine),
      minDatagramSize(conn ? conn->minDatagramSize() : 0) {}

QuicConnCtx::~QuicConnCtx() {
  // Waits for a running onConnected before the streams go away.
  if (connectedFuture.valid()) connectedFuture.wait();
  streams.clear();
  datagramQueue->clear();
}

QuicStreamCtx* findStreamByType(const QuicConnCtx* conn, StreamType type) {
  if (!conn) return nullptr;
  for (const auto& stream : conn->streams) {
    if (stream && stream->type == type) return stream.get();
  }
  return nullptr;
}

bool checkIfAllStreamsCompletedHandshake(QuicConnCtx* conn) {
  for (StreamType type : kExpectedStreams) {
    // A null connection finds no stream, so the answer is false.
    const QuicStreamCtx* stream = findStreamByType(conn, type);
    if (!stream || !stream->handshakeDone) return false;
  }
  return true;
}

}  // namespace velto::remote
