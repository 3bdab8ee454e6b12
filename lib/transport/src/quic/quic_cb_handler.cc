#include "quic/quic_cb_handler.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "log.h"
#include "printable_text.h"
#include "quic/layer/quic_connection.h"
#include "quic/layer/quic_stream.h"
#include "quic/quic_address.h"
#include "quic/quic_engine.h"

namespace velto::remote {
namespace {

// Request ids of every engine in the process; atomic so that engines that
// open streams at the same time under their own locks never share an id.
std::atomic<uint32_t> requestId{0};

using EngineCtx = QuicEngine::EngineCtx;

// Writes a handshake unit; what the stream cannot take now goes out ahead
// of any message once it can. The caller logs the unit, then sends it on
// its way with sendHandshakeUnit.
void writeHandshakeUnit(quic::QuicStream* stream, QuicStreamCtx& ctx, const std::string& message) {
  std::string unit = makeHandshakeUnit(message);
  const ssize_t written = stream->write(unit.data(), unit.size());
  // A short or failed write leaves the rest in the unit: if 12 of 20 bytes are taken, 8 are kept,
  // and after a negative result all 20 are.
  if (written > 0) unit.erase(0, static_cast<size_t>(written));
  if (!unit.empty()) {
    std::lock_guard<std::mutex> lock(ctx.writeMutex);
    ctx.handshakeUnsent += unit;
  }
}

// Write interest makes the layer call handleStreamWrite, which sends any kept remainder and turns
// the interest off again once nothing is queued.
void sendHandshakeUnit(quic::QuicStream* stream) {
  stream->flush();
  stream->wantWrite(true);
}

// Null when there is no engine or the engine has no delegate, so callers test the result before
// using it.
QuicEngineIfc::Delegate* delegateOf(const QuicEngine* engine) {
  return engine ? engine->getEngineCtx()->delegate : nullptr;
}

// A stream that this side opened: the low bit of a QUIC stream id names the
// initiator (0 client, 1 server).
bool isLocalStream(const QuicEngine& engine, uint64_t streamId) {
  const uint64_t serverBit = engine.getMode() == QuicEngineIfc::Mode::Server ? 1 : 0;
  // On a client, stream 4 is local because its low bit is 0, while stream 5 was opened by the
  // server.
  return (streamId & 1) == serverBit;
}

}  // namespace

uint64_t getNumericIdFromConn(quic::QuicConnection* conn) {
  if (!conn) {
    _stub_log(kTagTransport, kLogTrace, "%s(%d): Invalid conn handle.", __func__, __LINE__);
    return 0;
  }
  const quic::QuicCid& cid = conn->id();
  uint64_t id = 0;
  // An ID shorter than eight bytes fills only the first bytes of the integer, and the rest stay
  // zero.
  std::memcpy(&id, cid.data, cid.len < sizeof id ? cid.len : sizeof id);
  return id;
}

uint64_t getNumericIdFromStream(quic::QuicStream* stream) {
  if (!stream) {
    _stub_log(kTagTransport, kLogTrace, "%s(%d): Invalid stream handle.", __func__, __LINE__);
    return 0;
  }
  return stream->id();
}

// Gives the connection a context that the engine owns and, on a client, asks for one stream per
// expected type. The returned pointer is borrowed from the engine's context.
QuicConnCtx* QuicCbHandler::handleConnNew(void* streamIfCtx, quic::QuicConnection* conn) {
  auto* engine = static_cast<QuicEngine*>(streamIfCtx);
  _stub_log(kTagTransport, kLogInfo, "New connection from %s to %s", sockaddr_to_str(conn->peerAddress()).c_str(),
            sockaddr_to_str(conn->localAddress()).c_str());
  const std::shared_ptr<EngineCtx> engineCtx = engine->getEngineCtx();
  if (engineCtx->conn) {
    _stub_log(kTagTransport, kLogInfo,
              "%s(%d): Active connection already present. Keeping old connection (id=%lu) and aborting new one "
              "(id=%lu).",
              __func__, __LINE__, getNumericIdFromConn(engineCtx->conn->conn), getNumericIdFromConn(conn));
    // Refused before any context is made, so the engine's current connection and its streams are
    // left alone.
    conn->abort(1, 1, "Server connection in use");
    return nullptr;
  }

  _stub_log(kTagTransport, kLogDebug, "%s(%d): Creating new connection id=%lu.", __func__, __LINE__,
            getNumericIdFromConn(conn));
  auto owned = std::make_unique<QuicConnCtx>(conn, engine);
  QuicConnCtx* ctx = owned.get();
  {
    // Held only for the change of owner. The raw pointer stays valid because moving the unique_ptr
    // does not move the object.
    std::lock_guard<std::mutex> lock(engineCtx->connStateMutex);
    engineCtx->conn = std::move(owned);
  }
  // Set before asking for streams, so a stream the layer creates at once
  // already finds its connection's context.
  conn->setCtx(ctx);
  if (engine->getMode() == QuicEngineIfc::Mode::Client) {
    // Each type is queued before its stream is requested, since handleStreamNew may run inside
    // makeStream and takes the front entry. A server queues none and learns the types from the
    // peer's requests.
    for (StreamType type : kExpectedStreams) {
      ctx->pendingStreamTypes.push(type);
      conn->makeStream();
    }
  }
  return ctx;
}

// Creates the stream's context and, for a stream that this side asked for, sends the request that
// names its type. Returns null when the connection has no context, as nothing could own the stream
// then.
QuicStreamCtx* QuicCbHandler::handleStreamNew(void* streamIfCtx, quic::QuicStream* stream) {
  if (!stream) return nullptr;
  auto* engine = static_cast<QuicEngine*>(streamIfCtx);
  quic::QuicConnection* conn = stream->connection();
  _stub_log(kTagTransport, kLogDebug, "%s(%d): New stream (id=%lu) request for connection id=%lu.", __func__,
            __LINE__, getNumericIdFromStream(stream), getNumericIdFromConn(conn));
  QuicConnCtx* connCtx = conn->ctx();
  if (!connCtx) return nullptr;

  const std::shared_ptr<EngineCtx> engineCtx = engine->getEngineCtx();
  auto owned = std::make_unique<QuicStreamCtx>(engineCtx->blockingStreamQueues);
  QuicStreamCtx& ctx = *owned;
  ctx.stream = stream;
  ctx.engine = engine;
  ctx.id = stream->id();

  // Only a stream that this side opened takes a requested role; one the
  // peer opens meanwhile waits for the peer's request.
  if (!connCtx->pendingStreamTypes.empty() && isLocalStream(*engine, ctx.id)) {
    ctx.type = connCtx->pendingStreamTypes.front();
    connCtx->pendingStreamTypes.pop();
    ctx.locallyInitiated = true;

    CreateStreamRequest request;
    // fetch_add returns the value before the increment, so the first request in the process has id
    // 0.
    request.set_request_id(requestId.fetch_add(1));
    request.set_stream_type(ctx.type);
    writeHandshakeUnit(stream, ctx, request.SerializeAsString());
    _stub_log(kTagTransport, kLogDebug,
              "[QuicCbHandler] Sending CreateStreamRequest with request_id=%d, stream_type=%d, stream_id=%llu",
              request.request_id(), ctx.type, static_cast<unsigned long long>(ctx.id));
    sendHandshakeUnit(stream);
  }

  // Needed in both roles: the opener waits for a response, the other side for a request.
  stream->wantRead(true);
  {
    // The context joins the list last, so a lookup by type cannot find it while it is still being
    // filled in.
    std::lock_guard<std::mutex> lock(engineCtx->connStateMutex);
    connCtx->streams.push_back(std::move(owned));
  }
  return &ctx;
}

// Handles one read, which ends in one of three ways: bytes to pass on, the end of the peer's
// direction, or an error. Message bytes reach the delegate in the pieces that the reads return; no
// boundaries are restored here.
void QuicCbHandler::handleStreamRead(quic::QuicStream* stream, QuicStreamCtx* ctx) {
  QuicEngineIfc::Delegate* delegate = ctx ? delegateOf(ctx->engine) : nullptr;
  if (!stream || !delegate) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Callback called but stream handle or stream context doesn't exist.",
              __func__, __LINE__);
    return;
  }

  const ssize_t n = stream->read(ctx->readBuffer.data(), ctx->readBuffer.size());
  if (n > 0) {
    uint8_t* data = ctx->readBuffer.data();
    size_t length = static_cast<size_t>(n);
    if (!ctx->handshakeDone) {
      const int consumed = handleStreamHandshake(stream, *ctx, data, length);
      // A read may hold the end of the handshake unit and the first message bytes. If 20 of 30
      // bytes belong to the unit, the remaining 10 go on to the delegate.
      if (static_cast<size_t>(consumed) >= length) return;
      data += consumed;
      length -= static_cast<size_t>(consumed);
    }
    delegate->onMessage(static_cast<uint32_t>(ctx->id), data, length);
    return;
  }
  if (n == 0) {
    // A unit that the peer's direction ended in the middle of is refused
    // now, with the line its shortness earns.
    const size_t held = ctx->handshakeDone ? 0 : ctx->handshakeReader.held();
    // One to three held bytes are logged with their count, four or more get the general line, and
    // none means that no unit was cut off.
    if (held > 0 && held < 4) {
      _stub_log(kTagTransport, kLogError,
                "[QuicCbHandler] Expected to receive CreateStreamRequest, but received only %lu bytes.", held);
    } else if (held >= 4) {
      _stub_log(kTagTransport, kLogError, "[QuicCbHandler] Received data is too small to contain the expected message.");
    }
    ctx->handshakeReader.reset();
    // Only reading stops; the context stays, and queued messages can still be written.
    stream->wantRead(false);
    return;
  }
  // EAGAIN and EWOULDBLOCK only mean that nothing is there yet. Any other error ends the whole
  // connection, not just this stream.
  if (errno != EAGAIN && errno != EWOULDBLOCK) ctx->engine->dropConnection();
}

int handleStreamHandshake(quic::QuicStream* stream, QuicStreamCtx& ctx, uint8_t* data, size_t length) {
  const auto result = ctx.handshakeReader.feed(data, length);
  const int all = static_cast<int>(length);
  switch (result.status) {
    case HandshakeUnitReader::Status::kIncomplete:
      return all;
    case HandshakeUnitReader::Status::kTooSmall:
      _stub_log(kTagTransport, kLogError, "[QuicCbHandler] Received data is too small to contain the expected message.");
      return all;
    case HandshakeUnitReader::Status::kTooBig:
      _stub_log(kTagTransport, kLogError, "[QuicCbHandler] Received size is too big to contain the expected message.");
      return all;
    case HandshakeUnitReader::Status::kComplete:
      break;
  }

  const void* message = ctx.handshakeReader.message();
  const int messageSize = static_cast<int>(ctx.handshakeReader.messageSize());
  QuicConnCtx* connCtx = stream->connection()->ctx();
  if (!ctx.locallyInitiated) {
    CreateStreamRequest request;
    if (!request.ParseFromArray(message, messageSize)) {
      _stub_log(kTagTransport, kLogError,
                "[QuicCbHandler] Received data is not a valid CreateStreamRequest message. buffer_size=%lu.", length);
      ctx.handshakeReader.reset();
      return all;
    }
    _stub_log(kTagTransport, kLogDebug,
              "[QuicCbHandler] Received CreateStreamRequest with request_id=%lu, stream_type=%d, stream_id=%lu.",
              static_cast<unsigned long>(request.request_id()), request.stream_type(), ctx.id);
    {
      std::lock_guard<std::mutex> lock(ctx.engine->getEngineCtx()->connStateMutex);
      ctx.type = request.stream_type();
    }
    CreateStreamResponse response;
    response.set_request_id(request.request_id());
    writeHandshakeUnit(stream, ctx, response.SerializeAsString());
    _stub_log(kTagTransport, kLogDebug,
              "[QuicCbHandler] Sending CreateStreamResponse with request_id=%d, stream_type=%d, stream_id=%llu",
              response.request_id(), ctx.type, static_cast<unsigned long long>(ctx.id));
    sendHandshakeUnit(stream);
  } else {
    CreateStreamResponse response;
    if (!response.ParseFromArray(message, messageSize)) {
      _stub_log(kTagTransport, kLogError,
                "[QuicCbHandler] Received data is not a valid CreateStreamResponse message. buffer_size=%lu.", length);
      ctx.handshakeReader.reset();
      return all;
    }
    _stub_log(kTagTransport, kLogDebug,
              "[QuicCbHandler] Received CreateStreamResponse with request_id=%lu, stream_type=%d, stream_id=%lu.",
              static_cast<unsigned long>(response.request_id()), ctx.type, ctx.id);
  }
  ctx.handshakeReader.reset();

  ctx.handshakeDone = true;
  ctx.engine->onNewStream(ctx.id, ctx.type);
  if (connCtx && !connCtx->connectedFuture.valid() && checkIfAllStreamsCompletedHandshake(connCtx)) {
    connCtx->connectedFuture = std::async(std::launch::async, [engineCtx = ctx.engine->getEngineCtx()] {
      engineCtx->connectedTaskThread = std::this_thread::get_id();
      if (engineCtx->delegate) engineCtx->delegate->onConnected();
      engineCtx->connectedTaskThread = std::thread::id();
    });
  }
  return static_cast<int>(result.consumed);
}

// Makes at most one write per call and relies on being called again while write interest is on.
// Handshake bytes go first, then the rest of a started message, then the next one from the queue.
void QuicCbHandler::handleStreamWrite(quic::QuicStream* stream, QuicStreamCtx* ctx) {
  if (!ctx) return;
  std::lock_guard<std::mutex> lock(ctx->writeMutex);
  if (!ctx->handshakeUnsent.empty()) {
    const ssize_t written = stream->write(ctx->handshakeUnsent.data(), ctx->handshakeUnsent.size());
    if (written > 0) ctx->handshakeUnsent.erase(0, static_cast<size_t>(written));
    // Returns even when the remainder is now gone; messages start with the next call.
    return;
  }
  if (ctx->pendingMessage.empty()) {
    if (!ctx->sendQueue->dequeue(ctx->pendingMessage, ctx->pendingMessageId)) {
      stream->flush();
      // Whoever queues a message later has to turn write interest on again, or it stays in the
      // queue.
      stream->wantWrite(false);
      return;
    }
    ctx->writtenOffset = 0;
  }

  const ssize_t written =
      stream->write(ctx->pendingMessage.data() + ctx->writtenOffset, ctx->pendingMessage.size() - ctx->writtenOffset);
  if (written >= 0) ctx->writtenOffset += static_cast<uint32_t>(written);
  // Also taken after a failed write, which leaves the offset alone. If 600 of 1000 bytes were
  // accepted, the next call offers the last 400.
  if (ctx->writtenOffset != ctx->pendingMessage.size()) return;

  // Reports that the stream has accepted every byte, not that the peer has received them. The
  // delegate runs with writeMutex held.
  if (QuicEngineIfc::Delegate* delegate = delegateOf(ctx->engine)) delegate->onMessageSent(ctx->pendingMessageId);
  ctx->pendingMessage.clear();
  ctx->writtenOffset = 0;
  ctx->pendingMessageId = 0;
}

// Cuts the link between stream and context, takes the context out of its connection, frees it and
// only then tells the delegate.
void QuicCbHandler::handleStreamClose(quic::QuicStream* stream, QuicStreamCtx* ctx) {
  quic::QuicConnection* conn = stream ? stream->connection() : nullptr;
  _stub_log(kTagTransport, kLogDebug, "%s(%d): Stream id=%lu is about to close (connection id=%lu).", __func__,
            __LINE__, getNumericIdFromStream(stream), getNumericIdFromConn(conn));
  if (!ctx) return;
  if (ctx->stream) ctx->stream->setCtx(nullptr);
  ctx->stream = nullptr;

  QuicConnCtx* connCtx = conn ? conn->ctx() : nullptr;
  if (!connCtx) return;
  // Takes ownership out of the list, so the context is destroyed after connStateMutex is released.
  std::unique_ptr<QuicStreamCtx> closed;
  {
    std::lock_guard<std::mutex> lock(ctx->engine->getEngineCtx()->connStateMutex);
    for (auto it = connCtx->streams.begin(); it != connCtx->streams.end(); ++it) {
      if (it->get() != ctx) continue;
      closed = std::move(*it);
      connCtx->streams.erase(it);
      break;
    }
  }
  if (!closed) return;
  // The id and the delegate are fetched first, because the reset frees the context that ctx points
  // to.
  const auto streamId = static_cast<uint32_t>(closed->id);
  QuicEngineIfc::Delegate* delegate = delegateOf(closed->engine);
  // Destroying the context closes its queue and wakes blocked senders before the delegate hears of
  // the closing.
  closed.reset();
  if (delegate) delegate->onStreamClosed(streamId);
}

// Copies one whole datagram into the layer's buffer and returns its length, or -1 when there is
// nothing to send or it does not fit. A datagram that did not fit stays pending for a later call.
ssize_t QuicCbHandler::handleDatagramWrite(quic::QuicConnection* conn, void* buffer, size_t size) {
  if (size == 0) return -1;
  QuicConnCtx* ctx = conn->ctx();
  if (!ctx) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to get connection ctx. Conn id: %lu", __func__, __LINE__,
              getNumericIdFromConn(conn));
    return -1;
  }
  if (ctx->pendingDatagram.empty() && !ctx->datagramQueue->dequeue(ctx->pendingDatagram, ctx->pendingDatagramId)) {
    conn->wantDatagramWrite(false);
    return -1;
  }
  // With room for 1200 bytes, a pending 1300 and a queued 1100, the dequeue replaces the 1300,
  // which is dropped without onMessageSent, and the 1100 is sent.
  while (size < ctx->pendingDatagram.size()) {
    _stub_log(kTagTransport, kLogTrace,
              "%s(%d): Buffer isn't big enough (size %lu) for the current datagram (%lu). Waiting for the bigger one.",
              __func__, __LINE__, size, ctx->pendingDatagram.size());
    // Where the path never allows bigger packets it would wait for good and
    // hold up every datagram behind it; once a newer one waits, the pending
    // one goes, as the queue drops its oldest.
    if (!ctx->datagramQueue->dequeue(ctx->pendingDatagram, ctx->pendingDatagramId)) {
      // An empty queue leaves the pending datagram untouched, so it is tried again; the flag
      // records that it was held back for its size.
      ctx->pendingDatagramDeclined = true;
      return -1;
    }
  }
  ctx->pendingDatagramDeclined = false;

  const auto length = static_cast<ssize_t>(ctx->pendingDatagram.size());
  std::memcpy(buffer, ctx->pendingDatagram.data(), ctx->pendingDatagram.size());
  if (QuicEngineIfc::Delegate* delegate = delegateOf(ctx->engine)) delegate->onMessageSent(ctx->pendingDatagramId);
  ctx->pendingDatagram.clear();
  ctx->pendingDatagramId = 0;
  return length;
}

void QuicCbHandler::handleDatagramRead(quic::QuicConnection* conn, const void* data, size_t size) {
  if (size == 0) return;
  QuicConnCtx* ctx = conn->ctx();
  if (!ctx) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to get connection ctx. Conn id: %lu", __func__, __LINE__,
              getNumericIdFromConn(conn));
    return;
  }
  if (QuicEngineIfc::Delegate* delegate = delegateOf(ctx->engine)) delegate->onDatagram(const_cast<void*>(data), size);
}

void QuicCbHandler::handleCloseFrameReceived(quic::QuicConnection* conn, int app_error, uint64_t error_code,
                                             const char* reason, int reason_len) {
  // The length is taken from reason_len, so the text needs no terminator. A null reason or a
  // length of zero or less gives an empty string.
  std::string text(reason ? reason : "", reason && reason_len > 0 ? static_cast<size_t>(reason_len) : 0);
  _stub_log(kTagTransport, kLogDebug,
            "[QuicCbHandler] Close frame received for connection %lu, app_error %d, error_code %lu %s",
            getNumericIdFromConn(conn), app_error, error_code, printableText(text).c_str());
  QuicConnCtx* ctx = conn->ctx();
  if (!ctx || !ctx->engine) return;
  // The engine gets the text as received; only the log line uses the printable form.
  ctx->engine->onCloseFrameReceived(app_error == 1, error_code, std::move(text));
}

// Detaches the context from the closing connection before the engine drops its own side.
void QuicCbHandler::handleConnClose(quic::QuicConnection* conn) {
  _stub_log(kTagTransport, kLogDebug, "%s(%d): Connection is about to close: %lu", __func__, __LINE__,
            getNumericIdFromConn(conn));
  QuicConnCtx* ctx = conn->ctx();
  if (!ctx) return;
  if (ctx->conn != conn) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): LSQUIC connection (id=%lu) context removed before connection terminated.",
              __func__, __LINE__, getNumericIdFromConn(conn));
    return;
  }
  conn->setCtx(nullptr);
  // Kept in a local so that the call to dropConnection does not depend on the context any more.
  QuicEngine* engine = ctx->engine;
  {
    std::lock_guard<std::mutex> lock(engine->getEngineCtx()->connStateMutex);
    // Cleared before dropConnection, so the engine no longer finds the closing handle through this
    // context.
    ctx->conn = nullptr;
  }
  engine->dropConnection();
}

int QuicCbHandler::handlePacketsOut(void* ctx, const quic::QuicOutSpec* specs, unsigned count) {
  auto* engineCtx = static_cast<EngineCtx*>(ctx);
  // Without a socket nothing counts as sent, so the layer keeps the whole batch.
  if (!engineCtx->socket) return 0;
  // The layer keeps every packet after the first refused one and offers
  // them again, so sending stops there to keep their order.
  unsigned sent = 0;
  for (; sent < count; ++sent) {
    const quic::QuicOutSpec& spec = specs[sent];
    // If the third of five packets is refused, the result is 2 and the layer still holds the last
    // three.
    if (!engineCtx->socket->sendPacket(spec.dest, const_cast<iovec*>(spec.iov), spec.iovlen)) break;
  }
  if (sent == count) return static_cast<int>(count);
  _stub_log(kTagTransport, kLogDebug, "%s(%d): Wasn't able to send all of the packets %d/%u.", __func__, __LINE__,
            static_cast<int>(sent), count);
  return static_cast<int>(sent);
}

SSL_CTX* QuicCbHandler::handleSslGetCtx(void* peerCtx, const sockaddr*) {
  if (!peerCtx) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Callback called but context not set.", __func__, __LINE__);
    return nullptr;
  }
  const auto* engineCtx = static_cast<EngineCtx*>(peerCtx);
  // The pointer is lent; the engine's context keeps the object that holds it.
  return engineCtx->sslCtx ? engineCtx->sslCtx->context : nullptr;
}

int QuicCbHandler::handleLog(void*, const char* buf, size_t) {
  // The text is passed as an argument, so percent signs in it are not read as formats. It must end
  // in a zero byte, as the length is not used.
  _stub_log(kTagTransport, kLogInfo, "%s(%d): %s", __func__, __LINE__, buf);
  return 0;
}

void QuicCbHandler::handleWarning(void*, const char* line) {
  _stub_log(kTagTransport, kLogWarn, "%s(%d): %s", __func__, __LINE__, line);
}

}  // namespace velto::remote
