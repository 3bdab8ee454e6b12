// The rendering machine's end of the connection, as the application and the
// host metrics link use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "export.h"
#include "velto_remote.pb.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT TransportHost {
 public:
  // Implemented by the host application. The transport holds it weakly: the
  // application keeps it alive itself.
  class VELTO_REMOTE_EXPORT Delegate {
   public:
    virtual ~Delegate() = default;
    // A client's three streams are up; from the connection's task thread,
    // which the end of the connection waits for: stop() is refused here, and
    // the transport must not be destroyed here.
    virtual void onConnected() = 0;
    // One upstream message; the reference is valid only during the call.
    // Comes with the engine lock held: must not block. stop() is refused
    // here (false); destroying the transport here closes the connection and
    // leaves the engine to end after the call.
    virtual void onMessageReceived(const UpstreamMessage& message) = 0;
    // The client's connection is gone. Comes with the engine lock held; the
    // same holds as for onMessageReceived.
    virtual void onDisconnected() = 0;
  };

  virtual ~TransportHost() = default;

  // Listens on "IP:PORT" or "[IP]:PORT". This body keeps the delegate.
  virtual bool start(const std::string& listenAddress, std::shared_ptr<Delegate> delegate) = 0;
  // Closes the connection and releases the engine; false, stopping
  // nothing, when called from inside a delegate callback. This body
  // releases the delegate that start kept.
  virtual bool stop() = 0;
  // Sends reliably, video on the video stream and everything else on the
  // downstream stream; may wait for room in the stream's queue. Inside
  // onMessageReceived or onDisconnected, whose thread alone would make that
  // room, a full queue refuses the message at once instead (false).
  virtual bool send(std::unique_ptr<DownstreamMessage> message) = 0;
  // Sends as one QUIC datagram; never waits.
  virtual bool sendUnreliably(std::unique_ptr<DownstreamMessage> message) = 0;
  virtual bool hasUnreliableSupport() const = 0;
  virtual float congestionRatio() const = 0;
  virtual uint64_t congestionWindow() const = 0;
  virtual bool isClientConnected() const = 0;
  // The largest frame, its 4-byte header included, that one datagram can
  // carry; 0 while not started.
  virtual uint32_t getMaxUnreliableMsgSize() const = 0;

 private:
  std::shared_ptr<Delegate> heldDelegate;
};

inline bool TransportHost::start(const std::string&, std::shared_ptr<Delegate> delegate) {
  heldDelegate = std::move(delegate);
  return true;
}

inline bool TransportHost::stop() {
  heldDelegate.reset();
  return true;
}

}  // namespace velto::remote
