// The functions through which the QUIC layer reports to the engine, and the
// stream handshake that gives every stream its role.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "quic/layer/quic_callbacks.h"
#include "quic/quic_ctx.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velto::remote {

class QuicCbHandler {
 public:
  QuicCbHandler() = delete;

  // `streamIfCtx` is the QuicEngine. Refuses a connection while the engine
  // already has one.
  static QuicConnCtx* handleConnNew(void* streamIfCtx, quic::QuicConnection* conn);
  static void handleConnClose(quic::QuicConnection* conn);
  static QuicStreamCtx* handleStreamNew(void* streamIfCtx, quic::QuicStream* stream);
  static void handleStreamRead(quic::QuicStream* stream, QuicStreamCtx* ctx);
  static void handleStreamWrite(quic::QuicStream* stream, QuicStreamCtx* ctx);
  static void handleStreamClose(quic::QuicStream* stream, QuicStreamCtx* ctx);
  static ssize_t handleDatagramWrite(quic::QuicConnection* conn, void* buffer, size_t size);
  static void handleDatagramRead(quic::QuicConnection* conn, const void* data, size_t size);
  static void handleCloseFrameReceived(quic::QuicConnection* conn, int app_error, uint64_t error_code,
                                       const char* reason, int reason_len);
  // `ctx` is the engine's EngineCtx.
  static int handlePacketsOut(void* ctx, const quic::QuicOutSpec* specs, unsigned count);
  // `peerCtx` is the engine's EngineCtx.
  static SSL_CTX* handleSslGetCtx(void* peerCtx, const sockaddr* local);
  static int handleLog(void* loggerCtx, const char* buf, size_t len);
  // A state change of the layer that the application's log shows at warn
  // whatever the layer's own log level (a handshake flood met with Retry).
  static void handleWarning(void* streamIfCtx, const char* line);
};

// The first eight bytes of the connection's ID as one native integer; for
// log lines only.
uint64_t getNumericIdFromConn(quic::QuicConnection* conn);
uint64_t getNumericIdFromStream(quic::QuicStream* stream);

// Takes one read of a stream whose handshake is not done and returns how
// many of its bytes belong to the handshake unit (or were dropped with a
// refused one); the rest are message bytes. Answers a request, and reports
// the stream's completion to the engine.
int handleStreamHandshake(quic::QuicStream* stream, QuicStreamCtx& ctx, uint8_t* data, size_t length);

}  // namespace velto::remote
