/*
 * Carries UDP datagrams between one socket and its delegate. connect resolves the host, binds and
 * configures the socket, then starts a libevent loop on its own thread, where each read event
 * receives one datagram into a shared buffer and passes it on with its peer address and ECN bits.
 * sendPacket bypasses the loop and calls the kernel on the caller's thread. The two sides share
 * the terminating flag: sendPacket refuses work once it is set, and a timer in the loop polls it
 * to end the thread. terminate must join that thread before it frees the events, the base and the
 * descriptor.
 */
#include "quic/quic_socket.h"

#include <event2/event.h>
#include <event2/util.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace velto::remote {
namespace {

// Seconds and microseconds: 10000 microseconds are 10 ms, roughly the longest an idle loop takes
// to notice that it should stop.
constexpr timeval gExitCheckerInterval = {0, 10000};
// 512 KiB, well above the 64 KiB limit of an ordinary UDP datagram, so recvmsg does not cut one
// short.
constexpr size_t kReceiveBufferSize = 524288;

// Room for both messages the kernel may attach: the drop counter comes
// first, so a buffer for one message would lose the ECN bits once the
// socket has dropped anything.
constexpr size_t kControlBufferSize = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int));

// freeaddrinfo releases the whole linked list, so owning the head is enough.
struct AddrinfoDeleter {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// Every family but AF_INET gets the IPv6 length, so callers must pass one of these two families.
socklen_t addressLength(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

}  // namespace

// A field without a matching message keeps the value it had, so the caller passes a fresh
// AncillaryData to read 0 as "not reported".
bool readAncillaryData(msghdr& message, AncillaryData& data) {
  if (!message.msg_control || message.msg_controllen == 0) return false;
  bool found = false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    // cmsg_len counts the aligned header too. With a 16-byte header, a 4-byte drop counter arrives
    // as cmsg_len 20, which leaves a payload of 4.
    const size_t payload = header->cmsg_len - CMSG_LEN(0);
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SO_RXQ_OVFL && payload >= sizeof(uint32_t)) {
      std::memcpy(&data.dropped, CMSG_DATA(header), sizeof(uint32_t));
      found = true;
    } else if ((header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TOS) ||
               (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_TCLASS)) {
      // IPv4 gives the TOS as one byte, IPv6 the traffic class as an int;
      // the ECN bits are the low bits of the first byte either way.
      if (payload < 1) continue;
      // The upper six bits are the DSCP and are masked off: a TOS byte of 0xBA yields 2.
      data.ecn = *CMSG_DATA(header) & 3;
      found = true;
    }
  }
  return found;
}

void QuicSocket::EventBaseDeleter::operator()(event_base* base) const { event_base_free(base); }

// event_free also removes a pending event from its base, so the base must still exist when this
// runs.
void QuicSocket::EventDeleter::operator()(event* ev) const { event_free(ev); }

// The buffer is allocated once and overwritten by each datagram, which is why onPacket's data is
// valid only during the call.
QuicSocket::QuicSocket(Mode mode) : mode(mode), receiveBuffer(kReceiveBufferSize) {}

// Harmless after disconnect: by then the thread is not joinable, the pointers are null and fd is
// -1.
QuicSocket::~QuicSocket() { terminate(); }

// A step that fails returns false without closing the descriptor; terminate closes it, at the
// latest from the destructor. The thread starts last, so no failure path has to stop a running
// reader.
bool QuicSocket::connect(const std::string& host, int port, Delegate* delegate) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Can't parse address: %s", __func__, __LINE__, host.c_str());
    return false;
  }
  std::unique_ptr<addrinfo, AddrinfoDeleter> results(found);

  // Only the first resolved address is tried, and its family decides the socket's. If socket
  // fails, fd is -1 and the bind below fails as well, so the one check of `bound` covers both.
  fd = ::socket(found->ai_family, found->ai_socktype, 0);
  int bound = -1;
  if (mode == Server) {
    bound = ::bind(fd, found->ai_addr, found->ai_addrlen);
  } else {
    // The client's socket is bound but never connected to the peer: the remote address is only
    // stored, and each sendPacket names its destination.
    bound = bindClientSocket(found->ai_family);
    if (bound == 0) {
      remoteAddress = {};
      std::memcpy(&remoteAddress, found->ai_addr, found->ai_addrlen);
    }
  }
  if (bound != 0) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to bind to socket: %s:%d", __func__, __LINE__, host.c_str(), port);
    return false;
  }
  results.reset();

  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  // A client is bound to port 0, so the port the kernel picked can be learned only by asking for
  // it after the bind.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to get local address info from socket.", __func__, __LINE__);
    return false;
  }
  // Must be set before enableAncillaryDataOnSocket, which chooses the IPv4 or IPv6 option by this
  // address's family.
  localAddress = local;

  const int receiveSize = RECV_SOCK_BUF_SIZE;
  // A refused buffer size is only logged; the socket goes on with the size it has.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize) != 0) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Failed to set receive socket buffer. Requested size: %lu. Consider changing the rmem_max value.", __func__, __LINE__, static_cast<unsigned long>(RECV_SOCK_BUF_SIZE));
  }
  const int sendSize = SEND_SOCK_BUF_SIZE;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize) != 0) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to set send socket buffer. Requested size: %lu. Consider changing the wmem_max value.", __func__, __LINE__, static_cast<unsigned long>(SEND_SOCK_BUF_SIZE));
  }
  enableAncillaryDataOnSocket();

  // Set before the thread starts, because the reader uses it without a lock.
  this->delegate = delegate;
  evutil_make_listen_socket_reuseable(fd);
  // Makes a full send buffer show up as EAGAIN in sendPacket instead of blocking the caller, and
  // keeps recvmsg from stalling the loop.
  evutil_make_socket_nonblocking(fd);

  if (!createEventLoop()) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to create the socket's event loop.", __func__, __LINE__);
    return false;
  }
  eventThread = std::thread([this] { event_base_dispatch(eventBase.get()); });
  return true;
}

// The zeroed structures leave the port at 0, so the kernel chooses one; for IPv6 the zeroed
// address is itself the wildcard.
int QuicSocket::bindClientSocket(int family) const {
  if (family == AF_INET) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  if (family == AF_INET6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  // Any other family counts as a failed bind and makes connect return false.
  return -1;
}

// Both options are optional: without them packets still flow, and the delegate sees an ecn of 0.
void QuicSocket::enableAncillaryDataOnSocket() const {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) != 0) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): setsockopt SO_RXQ_OVFL not supported by Linux Kernel.", __func__, __LINE__);
  }
  const int result = localAddress.ss_family == AF_INET
                         ? ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on)
                         : ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  if (result != 0) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): setsockopt Type of Service not supported by Linux Kernel.", __func__, __LINE__);
  }
}

// Made before the thread starts, so that a failure fails connect instead of
// leaving a socket that never reads.
bool QuicSocket::createEventLoop() {
  eventBase.reset(event_base_new());
  if (!eventBase) return false;
  // EV_PERSIST keeps the event armed after each callback. The handler takes one datagram per call;
  // if more are queued, the descriptor is still readable and the loop calls again.
  readEvent.reset(event_new(eventBase.get(), fd, EV_READ | EV_PERSIST, &QuicSocket::handleReadEvent, this));
  // No descriptor and no flags make this a one-shot timer, which its handler has to add again.
  exitCheckerEvent.reset(event_new(eventBase.get(), -1, 0, &QuicSocket::handleExitCheckerEvent, this));
  // The && order checks both allocations before either event is added.
  return readEvent && exitCheckerEvent && event_add(readEvent.get(), nullptr) == 0 &&
         event_add(exitCheckerEvent.get(), &gExitCheckerInterval) == 0;
}

void QuicSocket::handleExitCheckerEvent(int, short, void* socket) {
  auto* self = static_cast<QuicSocket*>(socket);
  if (self->terminating) {
    // Makes event_base_dispatch return once this callback ends, which lets the join in terminate
    // finish.
    event_base_loopbreak(self->eventBase.get());
    return;
  }
  event* checker = self->exitCheckerEvent.get();
  // A one-shot timer is no longer pending while its callback runs, so it is armed here for the
  // next 10 ms.
  if (!event_pending(checker, EV_TIMEOUT, nullptr)) {
    event_del(checker);
    event_add(checker, &gExitCheckerInterval);
  }
}

void QuicSocket::handleReadEvent(int fd, short, void* socket) {
  auto* self = static_cast<QuicSocket*>(socket);
  sockaddr_storage peer{};
  iovec buffer{self->receiveBuffer.data(), self->receiveBuffer.size()};
  // Aligned like cmsghdr because the CMSG macros read headers straight out of this array.
  alignas(cmsghdr) uint8_t control[kControlBufferSize] = {};
  msghdr message{};
  message.msg_name = &peer;
  message.msg_namelen = sizeof peer;
  message.msg_iov = &buffer;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;

  const ssize_t received = ::recvmsg(fd, &message, 0);
  // Also covers a wakeup with nothing to read. The event stays armed, so returning loses no later
  // datagram.
  if (received == -1) {
    _stub_log(kTagTransport, kLogTrace, "%s(%d): Failed to receive message. Socket error: %d %s", __func__, __LINE__, errno, strerror(errno));
    return;
  }
  // For UDP this is an empty datagram, not a closed peer; it is dropped and reading goes on.
  if (received == 0) {
    _stub_log(kTagTransport, kLogTrace, "%s(%d): No messages received from socket.", __func__, __LINE__);
    return;
  }
  AncillaryData ancillary;
  if (readAncillaryData(message, ancillary)) {
    // The counter is a running total, so only a change is news: totals of 5, 5 and 8 log "5" and
    // then "8", not the difference.
    if (ancillary.dropped != self->lastDropCount) {
      _stub_log(kTagTransport, kLogTrace, "%s(%d): Receiving buffer overflow, %u packets dropped.", __func__, __LINE__, ancillary.dropped);
      self->lastDropCount = ancillary.dropped;
    }
    if (ancillary.ecn != 0) {
      _stub_log(kTagTransport, kLogDebug, "%s(%d): ECN bit has been set for the incoming packet. (ecn=%d).", __func__, __LINE__, ancillary.ecn);
    }
  }
  if (self->delegate) {
    // The local address is the bound one, so for a client it holds the wildcard address, not the
    // one this datagram was sent to. `peer` lives on this stack frame and must be copied to be
    // kept.
    self->delegate->onPacket(self->receiveBuffer.data(), static_cast<size_t>(received), &self->localAddress, &peer,
                             ancillary.ecn);
  }
}

bool QuicSocket::sendPacket(const sockaddr* destination, iovec* iov, size_t iovCount) {
  if (terminating || fd == -1) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Trying to send packet but socket not connected or already terminating.", __func__, __LINE__);
    return false;
  }
  if (!iov) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Empty iovec array passed to method. Nothing to be send.", __func__, __LINE__);
    return false;
  }
  msghdr message{};
  // msg_name is not const in the system's structure, though sendmsg only reads the address.
  message.msg_name = const_cast<sockaddr*>(destination);
  message.msg_namelen = addressLength(destination->sa_family);
  message.msg_iov = iov;
  message.msg_iovlen = iovCount;
  // The buffers are gathered into one datagram, which UDP sends whole or not at all, so there is
  // no partial send to continue.
  if (::sendmsg(fd, &message, 0) > 0) return true;
  // A full send buffer counts as sent: QUIC recovers the datagram as a loss.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
  _stub_log(kTagTransport, kLogWarn, "%s(%d): Failed to send message. Socket error: %d %s", __func__, __LINE__, errno, strerror(errno));
  return false;
}

void QuicSocket::disconnect() { terminate(); }

void QuicSocket::terminate() {
  // Never reset: the object cannot be connected again, and later sendPacket calls return false.
  terminating = true;
  if (eventThread.joinable()) {
    // Waits for a running onPacket and for the next timer tick. The delegate is cleared only
    // afterwards, when no reader can use it any more.
    eventThread.join();
    delegate = nullptr;
  }
  // Events go before the base they belong to, and the descriptor is closed last, when nothing
  // watches it.
  readEvent.reset();
  exitCheckerEvent.reset();
  eventBase.reset();
  if (fd != -1) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
  }
}

}  // namespace velto::remote
