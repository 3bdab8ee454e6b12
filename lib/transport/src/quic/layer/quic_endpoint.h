// A QUIC endpoint: client or server connections over UDP datagrams that its
// user receives and sends. Like ngtcp2, on which it is built, it owns no
// socket, thread or clock of its own beyond reading the monotonic clock:
// the user feeds datagrams in, processes connections, sends the packets
// handed out, and comes back when the next timer is due.
//
// Threading: the endpoint, its connections and its streams are not
// thread-safe. Every call into any of them (except the two atomic getters
// of QuicConnection) must be made under one lock held by the caller, and
// every callback runs inside such a call, on the calling thread:
//  - packetIn: onDatagram and onCloseFrameReceived for what the datagram
//    holds (and packetsOut for answers that go out at once, such as
//    version negotiation). Datagrams that reach a server connection
//    before processing has announced it are held (up to 16) and reported
//    right after its onNewConn;
//  - processConns: onRead, onWrite, onClose, onDatagramWrite,
//    onNewStream, onConnClosed, packetsOut, and a server's onNewConn;
//  - connect: getSslCtx and a client's onNewConn;
//  - sendUnsentPackets and cooldown: packetsOut, onClose, onConnClosed.
//  - destruction: onClose and onConnClosed of connections still open
//    (nothing is sent).
#pragma once

#include <sys/socket.h>

#include <memory>

#include "quic/layer/quic_callbacks.h"
#include "quic/layer/quic_connection.h"
#include "quic/layer/quic_settings.h"
#include "quic/layer/quic_stream.h"

namespace velto::remote::quic {

struct QuicEndpointConfig {
  QuicMode mode = QuicMode::kClient;
  QuicSettings settings;
  const QuicCallbacks* callbacks = nullptr;  // must outlive the endpoint
  void* streamIfCtx = nullptr;               // passed to onNewConn, onNewStream, onWarning
  void* packetsOutCtx = nullptr;             // passed to packetsOut
};

class QuicEndpoint {
 public:
  // Returns null when the configuration is unusable (no callbacks, a
  // callback missing, or settings refused by checkSettings); the reason is
  // logged at error level.
  static std::unique_ptr<QuicEndpoint> create(const QuicEndpointConfig& config);

  // Ends every connection at once, without sending (call cooldown and
  // sendUnsentPackets first for a polite end), running onClose and
  // onConnClosed for each.
  virtual ~QuicEndpoint() = default;

  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Feeds one received UDP datagram (it may hold several coalesced
  // packets) that arrived from `peer` at `local`, with the ECN bits of its
  // IP header. `peerCtx` becomes the peer context of a connection that the
  // datagram opens (server). Returns 0 when a connection took it (or it
  // was answered statelessly: version negotiation, Retry, or a close with
  // INVALID_TOKEN for a Retry token that cannot be accepted), 1 when it
  // belongs to no connection and was dropped, -1 when it is malformed.
  // A server holds at most 32 connections in any state (closing ones
  // included). Under pressure (every slot taken, or more than 32 new
  // handshakes asked for within the last one to two seconds) it answers
  // an Initial without a token with a Retry, at no TLS cost, and gives a
  // connection only to an Initial whose token proves the client's address
  // and port (tokens live 5 s), until at most half the slots are held and
  // half as many handshakes were asked for; a warning line marks when
  // this starts and when it ends. An Initial with a valid token that would open one more
  // connection than the slots allow takes the place of a half-open
  // handshake (never announced, not completed): the oldest one of the
  // address that holds the most of them among those without a validated
  // address, else among the validated ones; it is dropped when there is
  // none. Without pressure Initials need no token, as before.
  virtual int packetIn(const unsigned char* data, size_t len, const sockaddr* local,
                       const sockaddr* peer, void* peerCtx, int ecn) = 0;

  // Runs due timers, new and closing connections, reads, writes and
  // datagrams, and hands out the packets written.
  virtual void processConns() = 0;

  // Whether packets wait because packetsOut took fewer than it was given.
  virtual bool hasUnsentPackets() const = 0;
  // Offers the waiting packets to packetsOut again.
  virtual void sendUnsentPackets() = 0;

  // If a connection needs processing at some time, stores in `diffUs` the
  // microseconds from now until then (0 or negative: now) and returns
  // true; returns false when no connection is open.
  virtual bool earliestAdvTick(int* diffUs) const = 0;

  // Client: opens a connection from `local` to `peer` and announces it
  // through onNewConn before returning. `hostname` (may be null) is sent as
  // the server name. Returns null when the endpoint is a server, the TLS
  // context is refused, or the connection cannot be made.
  virtual QuicConnection* connect(const sockaddr* local, const sockaddr* peer, void* peerCtx,
                                  const char* hostname) = 0;

  // Closes every connection gracefully and accepts no new one.
  virtual void cooldown() = 0;

 protected:
  QuicEndpoint() = default;
};

}  // namespace velto::remote::quic
