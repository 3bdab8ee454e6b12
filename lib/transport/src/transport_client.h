// The display device's end of the connection, as the application and the
// client metrics link use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "export.h"
#include "velto_remote.pb.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT TransportClient {
 public:
  // Implemented by the client application.
  class VELTO_REMOTE_EXPORT Delegate {
   public:
    virtual ~Delegate() = default;
    // The connection is up; from the connection's task thread, which the
    // end of the connection waits for: must not call connect or disconnect.
    virtual void onConnected() = 0;
    // One received message; ownership passes to the application. From the
    // transport's message-processing thread, holding no lock: it may block,
    // and may call disconnect or connect, or destroy the transport.
    virtual void onMessageReceived(std::unique_ptr<DownstreamMessage> message) = 0;
    // The connection is gone, or an attempt failed because the server's
    // certificate did not pass verification. Comes with the engine lock
    // held: must not call connect or disconnect.
    virtual void onDisconnected(bool certificateVerificationFailed) = 0;
    // The server sent a close frame. Comes with the engine lock held: must
    // not call connect or disconnect.
    virtual void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) = 0;
  };

  virtual ~TransportClient() = default;

  // Begins a connection attempt to "IP:PORT" or "[IP]:PORT"; true once the
  // attempt has begun. Implementations call this body first: it keeps the
  // delegate alive until disconnect.
  virtual bool connect(const std::string& address, std::shared_ptr<Delegate> delegate) = 0;
  // Ends the connection and stops reconnecting. Implementations call this
  // body last: it releases the delegate.
  virtual bool disconnect() = 0;
  virtual bool isConnected() = 0;
  virtual void pauseReconnect(bool pause);
  // Sends reliably on the upstream stream; true when the message was queued.
  virtual bool send(const UpstreamMessage& message) = 0;
  // Sends as one QUIC datagram; true when the message was queued.
  virtual bool sendUnreliably(const UpstreamMessage& message) = 0;
  virtual bool hasUnreliableSupport() const = 0;
  virtual bool isAttemptingConnect() const = 0;
  // The largest frame, its 4-byte header included, that one datagram can
  // carry; 0 before the first connect.
  virtual uint32_t getMaxUnreliableMsgSize() const = 0;

 private:
  std::shared_ptr<Delegate> heldDelegate;
};

inline bool TransportClient::connect(const std::string&, std::shared_ptr<Delegate> delegate) {
  heldDelegate = std::move(delegate);
  return true;
}

inline bool TransportClient::disconnect() {
  heldDelegate.reset();
  return true;
}

inline void TransportClient::pauseReconnect(bool) {}

}  // namespace velto::remote
