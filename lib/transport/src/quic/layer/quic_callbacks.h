// The table of functions through which an endpoint reports to its user.
//
// Every callback runs inside one of the endpoint's calls, on the thread that
// made the call (see quic_endpoint.h for which call reports what). A
// callback may call any connection or stream function of the same endpoint,
// except destroying the endpoint; it must not feed packets or process
// connections recursively.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

typedef struct ssl_ctx_st SSL_CTX;

namespace velto::remote {
// Defined by the layer's user; the layer only carries pointers to them.
struct QuicConnCtx;
struct QuicStreamCtx;
}  // namespace velto::remote

namespace velto::remote::quic {

class QuicConnection;
class QuicStream;

// One UDP datagram to send. The pointers are valid only during the
// packets-out call.
struct QuicOutSpec {
  const struct iovec* iov;
  size_t iovlen;
  const sockaddr* local;  // address the datagram should leave from
  const sockaddr* dest;   // the peer's address
  void* peerCtx;          // the peer context given for this connection
  int ecn;                // ECN codepoint for the IP header (0 to 3)
};

struct QuicCallbacks {
  // A connection exists: a client's inside QuicEndpoint::connect, before
  // its handshake; a server's during processing, once the handshake with
  // the peer has completed (a handshake that fails is never announced).
  // `streamIfCtx` is QuicEndpointConfig::streamIfCtx. The returned pointer
  // becomes the connection's context (may be null).
  QuicConnCtx* (*onNewConn)(void* streamIfCtx, QuicConnection* conn);
  // The connection is over (closed by either side, idle or handshake
  // time-out, or a refused handshake). Every stream's onClose has run
  // before. The connection must not be used after the call. Called
  // exactly once for every connection that onNewConn announced, also when
  // a client's handshake fails.
  void (*onConnClosed)(QuicConnection* conn);
  // A stream exists: one that this side asked for with makeStream (in
  // request order), or one that the peer opened. The returned pointer
  // becomes the stream's context (may be null).
  QuicStreamCtx* (*onNewStream)(void* streamIfCtx, QuicStream* stream);
  // Repeated during processing while want-read is on and the stream has
  // data, its end, or an error to read.
  void (*onRead)(QuicStream* stream, QuicStreamCtx* ctx);
  // Repeated during processing while want-write is on and the stream can
  // take bytes.
  void (*onWrite)(QuicStream* stream, QuicStreamCtx* ctx);
  // The stream is over: both directions finished or reset in the
  // transport and this side either closed the stream, shut its reading
  // down or read the end; or the connection ended. The stream object is
  // freed right after the call.
  void (*onClose)(QuicStream* stream, QuicStreamCtx* ctx);
  // Room for one DATAGRAM frame while want-datagram-write is on: copy one
  // datagram of at most `size` bytes into `buffer` and return its length,
  // or return -1 to write none. `size` is the largest datagram the current
  // packet size allows, so a datagram declined for size waits for a bigger
  // packet (path-MTU discovery) and is offered again in later processing.
  ssize_t (*onDatagramWrite)(QuicConnection* conn, void* buffer, size_t size);
  // One DATAGRAM frame received; the bytes are valid only during the call.
  void (*onDatagram)(QuicConnection* conn, const void* data, size_t size);
  // The peer closed the connection with a CONNECTION_CLOSE frame (reported
  // only for a connection that onNewConn announced).
  // `appError` is 1 for the application kind (0x1d), 0 for the transport
  // kind (0x1c); `reason` holds `reasonLen` bytes, not terminated.
  void (*onCloseFrameReceived)(QuicConnection* conn, int appError, uint64_t code,
                               const char* reason, int reasonLen);

  // Sends `count` datagrams in order and returns how many leading ones went
  // out (0 to count), or -1 with nothing sent. When fewer than `count` were
  // sent the endpoint keeps the rest, writes no further packets, and
  // reports hasUnsentPackets() until sendUnsentPackets() gets them out.
  int (*packetsOut)(void* packetsOutCtx, const QuicOutSpec* specs, unsigned count);
  // The TLS context for a new connection: `peerCtx` is the peer context of
  // the connection (client) or of the datagram that opened it (server),
  // `local` the local address. Returning null refuses the connection.
  SSL_CTX* (*getSslCtx)(void* peerCtx, const sockaddr* local);

  // Optional. A change of the endpoint's state that its user should hear
  // of whatever the log level: a server starts or stops answering Initials
  // with Retry. `line` is terminated and valid only during the call. When
  // null, the line goes to the layer's log at warn.
  void (*onWarning)(void* streamIfCtx, const char* line);
};

}  // namespace velto::remote::quic
