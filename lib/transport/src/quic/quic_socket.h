// The UDP socket that a QUIC engine sends and receives its packets through.
// Datagrams are read on a thread of the socket's own and handed to its
// delegate; sends are direct and never block.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct event;
struct event_base;

namespace velto::remote {

class QuicSocketIfc {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // One received datagram of non-zero length, on the socket's thread.
    // `data` is valid only during the call; `ecn` is the low two bits of the
    // datagram's TOS byte or traffic class (0 when none came with it).
    virtual void onPacket(void* data, size_t length, sockaddr_storage* local, sockaddr_storage* peer, int ecn) = 0;
  };

  virtual ~QuicSocketIfc() = default;
  // Resolves `host`, binds and starts reading. True once the reader runs.
  // `delegate` is not owned and must outlive the socket's reading.
  virtual bool connect(const std::string& host, int port, Delegate* delegate) = 0;
  // Stops reading and closes the socket for good.
  virtual void disconnect() = 0;
  // Sends one datagram of `iovCount` buffers to `destination` (sockaddr_in
  // or sockaddr_in6). True when the kernel took it or would have blocked.
  virtual bool sendPacket(const sockaddr* destination, iovec* iov, size_t iovCount) = 0;
  virtual size_t getMaxPacketSize() const = 0;
  // The bound address, as the kernel reports it after connect.
  virtual sockaddr_storage getLocalAddress() const = 0;
  // The address given to connect, in client mode only; zero otherwise.
  virtual sockaddr_storage getRemoteAddress() const = 0;
};

// Values taken from one datagram's control messages.
struct AncillaryData {
  uint32_t dropped = 0;  // the socket's running total of datagrams dropped for a full queue
  int ecn = 0;           // low two bits of the TOS byte or traffic class
};

// Fills `data` from the control messages of a received `message`. True when
// a drop counter or a TOS/traffic-class message was found.
bool readAncillaryData(msghdr& message, AncillaryData& data);

class QuicSocket : public QuicSocketIfc {
 public:
  // Server binds the address given to connect; Client binds the wildcard
  // address of its family with a kernel-chosen port and keeps the given
  // address as the remote one.
  enum Mode { Server = 0, Client = 1 };

  static constexpr int RECV_SOCK_BUF_SIZE = 1048576;
  static constexpr int SEND_SOCK_BUF_SIZE = 1048576;

  explicit QuicSocket(Mode mode);
  // Stops the reader and closes the socket.
  ~QuicSocket() override;
  QuicSocket(const QuicSocket&) = delete;
  QuicSocket& operator=(const QuicSocket&) = delete;

  // A socket object serves one connect. Must not be called while the caller
  // holds the lock that the delegate's onPacket takes.
  bool connect(const std::string& host, int port, Delegate* delegate) override;
  // Same conditions as the destructor: not on the socket's own thread, not
  // during a sendPacket, not under the lock that onPacket takes.
  void disconnect() override;
  bool sendPacket(const sockaddr* destination, iovec* iov, size_t iovCount) override;
  size_t getMaxPacketSize() const override { return 1048576; }
  sockaddr_storage getLocalAddress() const override { return localAddress; }
  sockaddr_storage getRemoteAddress() const override { return remoteAddress; }

 private:
  struct EventBaseDeleter {
    void operator()(event_base* base) const;
  };
  struct EventDeleter {
    void operator()(event* ev) const;
  };

  static void handleReadEvent(int fd, short events, void* socket);
  static void handleExitCheckerEvent(int fd, short events, void* socket);
  int bindClientSocket(int family) const;
  void enableAncillaryDataOnSocket() const;
  bool createEventLoop();
  void terminate();

  const Mode mode;
  int fd = -1;
  Delegate* delegate = nullptr;
  std::atomic<bool> terminating{false};
  std::thread eventThread;
  sockaddr_storage localAddress{};
  sockaddr_storage remoteAddress{};
  std::unique_ptr<event_base, EventBaseDeleter> eventBase;
  std::unique_ptr<event, EventDeleter> readEvent;
  std::unique_ptr<event, EventDeleter> exitCheckerEvent;
  std::vector<uint8_t> receiveBuffer;
  uint32_t lastDropCount = 0;
};

}  // namespace velto::remote
