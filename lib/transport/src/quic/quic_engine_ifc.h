// The QUIC connection engine as the transports see it: one engine serves one
// transport and carries at most one connection at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "velto_remote.pb.h"

namespace velto::remote {

class QuicEngineIfc {
 public:
  enum class Mode {
    Client = 0,  // opens one connection to its address
    Server = 1,  // listens on its address
  };

  // Implemented by the transports. Every call but onConnected comes with the
  // engine lock held, so none of them may call disconnect, connect or stop.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // All three stream handshakes are done; once per connection, from the
    // connection's own task thread, without the engine lock.
    virtual void onConnected() = 0;
    // Raw bytes of a stream after its handshake; valid only during the call.
    virtual void onMessage(uint32_t streamId, void* data, size_t length) = 0;
    // The message or datagram with this id was taken completely by QUIC.
    virtual void onMessageSent(uint32_t msgId) = 0;
    // One received datagram; valid only during the call.
    virtual void onDatagram(void* data, size_t length) = 0;
    // The connection is gone; the flag tells whether the peer's certificate
    // was refused by chain verification.
    virtual void onDisconnected(bool certificateVerificationFailed) = 0;
    virtual void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) = 0;
    // A stream of the connection is over and no more of its bytes will
    // come: the place to free what the delegate holds for it. Comes on the
    // engine's processing thread with the engine lock held, after the
    // stream's last onMessage. A stream that ends with its connection may
    // be reported before onDisconnected or not at all: onDisconnected
    // covers every stream of the connection.
    virtual void onStreamClosed(uint32_t /*streamId*/) {}
  };

  virtual ~QuicEngineIfc() = default;

  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  // Queues a framed message on the stream of `type`; `msgId` receives its id.
  // A full blocking queue makes it wait for room, except on a thread inside
  // a delegate callback that holds the engine lock: there it refuses at once,
  // since only the processing thread makes room, under that lock.
  virtual bool send(std::string&& data, StreamType type, uint32_t& msgId) = 0;
  // Queues a datagram, dropping the oldest waiting one when the queue is full.
  virtual bool sendDatagram(std::string&& data, uint32_t& msgId) = 0;
  // Replaces the stream of `type` and waits up to a second for its handshake.
  virtual bool restartStream(StreamType type) = 0;
  // Largest datagram that sendDatagram takes now: the engine's limit (1200),
  // or less while the connection's packets leave less room. Without a
  // connection, the engine's limit; during a client's handshake, 0. Once a
  // connection is up its room only grows: 1168 bytes in the first 1200-byte
  // packets, the full limit once path-MTU discovery has raised the packet
  // size (on loopback one round trip after the handshake; on a path that
  // carries no larger packet, never).
  virtual uint32_t getDatagramSizeLimit() const = 0;
  // Fill of the main send queue relative to half its capacity.
  virtual float congestionRatio() const = 0;
  // Packets lost since the previous call.
  virtual uint64_t packetsLost() const = 0;
  // Congestion window of the connection in bytes; 0 without one.
  virtual uint64_t congestionWindow() const = 0;
  // Closes the current connection with application error `code` and
  // `reason` (without a connection, nothing happens). No stream bytes of
  // the connection reach the delegate after this call; the close goes out
  // at the next processing, and the end reaches the delegate through
  // onDisconnected, on the processing thread. Unlike disconnect, safe to
  // call from inside a delegate callback that holds the engine lock; from
  // any other thread it takes that lock, so it is called, like disconnect,
  // without the transport's own locks, and never from onConnected.
  virtual void closeConnection(uint64_t code, const std::string& reason) = 0;
  // Whether the calling thread is inside one of this engine's delegate
  // callbacks: one that holds the engine lock (on the processing or socket
  // thread, or inside a call that drops the connection), or onConnected on
  // the connection's task thread. Stopping or disconnecting the engine there
  // would wait for that very thread; stop refuses to.
  virtual bool insideCallback() const = 0;
  // In place of disconnect and stop, for an owner that is destroyed from
  // inside a callback that holds the engine lock: nothing reaches the
  // delegate from now on, and once the callback has returned the processing
  // thread closes the connection (the peer is told), ends the engine's
  // threads and releases `self`, the owner's reference, which keeps the
  // engine alive until then. Anywhere else it is disconnect and stop;
  // inside onConnected it cannot be done safely, and ends the process with
  // an error line.
  virtual void stopAfterCallback(std::shared_ptr<QuicEngineIfc> self) = 0;
  // Called by the QUIC callbacks, not by the transports.
  virtual void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) = 0;
  virtual void onNewStream(uint64_t streamId, StreamType type) = 0;
};

}  // namespace velto::remote
