// A QUIC connection of an endpoint. The endpoint owns it; the user may use
// it from onNewConn until onConnClosed returns. (The endpoint keeps a
// closed connection for three PTOs to answer late packets, invisibly.) Like every part of the layer it is
// not thread-safe: call it only under the lock that serialises the
// endpoint's calls (see quic_endpoint.h). congestionWindow(),
// lostPackets() and maxDatagramSize() are the exception: they read values
// published by the endpoint's thread at the end of each processing and may
// be called from any thread while the object exists.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quic/layer/quic_callbacks.h"

namespace velto::remote::quic {

class QuicEndpoint;

// A connection ID: up to 20 bytes.
struct QuicCid {
  uint8_t len = 0;
  uint8_t data[20] = {};
};

class QuicConnection {
 public:
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  QuicConnCtx* ctx() const;
  void setCtx(QuicConnCtx* ctx);
  QuicEndpoint* endpoint() const;

  // Asks for a new bidirectional stream. Streams are created as soon as the
  // handshake and the peer's stream limit allow (at once if they do) and
  // announced through onNewStream in request order.
  void makeStream();

  // Switches offering datagram room (onDatagramWrite) on or off. Returns
  // the previous setting.
  bool wantDatagramWrite(bool on);

  // Opens no more streams; pending stream requests are dropped. Existing
  // streams carry on.
  void goingAway();

  // Closes without error at the next processing: streams end at once and a
  // CONNECTION_CLOSE of the application kind with code 0 goes out.
  // onConnClosed follows once the close has been handed out.
  void close();

  // Closes at the next processing: packets not yet written are dropped and
  // one CONNECTION_CLOSE goes out carrying `code` and the first 255 bytes
  // of `reason` (may be null), of the application kind when `appError` is
  // nonzero and of the transport kind otherwise. Before the handshake has
  // completed an application close is sent, as QUIC demands, as a transport
  // close with APPLICATION_ERROR and no reason. A second abort keeps the
  // first one's error. onConnClosed follows once the close has been handed
  // out.
  void abort(int appError, uint64_t code, const char* reason);

  // Addresses of the connection's path; valid as long as the connection.
  const sockaddr* localAddress() const;
  const sockaddr* peerAddress() const;

  // The connection ID this side chose for itself (its first source ID).
  const QuicCid& id() const;

  // Smallest datagram the connection accepts to send: always 0.
  size_t minDatagramSize() const;

  // Current congestion window in bytes.
  uint64_t congestionWindow() const;

  // Packets declared lost since the connection began; never decreases.
  uint64_t lostPackets() const;

  // Largest datagram that one packet of the connection can carry now: the
  // room that onDatagramWrite is offered. 0 before the handshake has
  // completed, when the peer takes no datagrams, and once the connection
  // is closing; set before the first stream callback of the open
  // connection. Packets are 1200 bytes (1168 bytes of room) until path-MTU
  // discovery raises them, which on loopback takes one round trip after
  // the handshake; on a path that allows no more it stays there.
  size_t maxDatagramSize() const;

  // True once the handshake has completed.
  bool handshakeCompleted() const;

 protected:
  QuicConnection() = default;
  ~QuicConnection() = default;
};

}  // namespace velto::remote::quic
