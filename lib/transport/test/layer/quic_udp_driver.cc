/*
 * Moves a peer's datagrams through a non-blocking loopback UDP socket. Outgoing packets reach the
 * socket through the packetsOut hook set at construction; incoming ones are read in a pass, which
 * also flushes unsent packets and runs connection processing. Passes run either on the caller's
 * thread or on the driver's own, between start and stop.
 */
#include "quic_udp_driver.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace velto::remote::quic::test {

uint16_t freeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t len = sizeof(address);
  if (fd < 0) return 0;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
  close(fd);
  return ntohs(address.sin_port);
}

UdpDriver::UdpDriver(TestPeer& peer) : peer_(peer) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int size = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  address_ = loopback(0);
  socklen_t len = sizeof(address_);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address_), sizeof(address_)) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len) != 0) {
    // The -1 is what ok() tests, and it keeps the destructor from closing the descriptor twice.
    close(fd_);
    fd_ = -1;
    return;
  }
  peer_.setAddress(address_);
  peer_.packetsOut = [this](const QuicOutSpec* specs, unsigned count) { return send(specs, count); };
}

UdpDriver::~UdpDriver() {
  // The thread must be joined first, since its passes use both the hook and the socket. The peer
  // must outlive the driver.
  stop();
  peer_.packetsOut = nullptr;
  if (fd_ >= 0) close(fd_);
}

int UdpDriver::send(const QuicOutSpec* specs, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(specs[i].dest);
    msg.msg_namelen = specs[i].dest->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    msg.msg_iov = const_cast<iovec*>(specs[i].iov);
    msg.msg_iovlen = specs[i].iovlen;
    if (sendmsg(fd_, &msg, 0) < 0) {
      // A full send buffer ends the batch: with i at 3, datagrams 0 to 2 went out and 3 onwards
      // are reported as unsent.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return static_cast<int>(i);
      // Anything else: the datagram is lost, as on a network.
    }
  }
  return static_cast<int>(count);
}

void UdpDriver::pass(int maxWaitUs) {
  QuicEndpoint& endpoint = peer_.endpoint();
  int diff = maxWaitUs;
  // A timer due in 2500 us cuts a 10000 us wait to 2500 us, passed on as 0 s and 2500000 ns.
  if (endpoint.earliestAdvTick(&diff)) diff = std::min(diff, maxWaitUs);
  if (endpoint.hasUnsentPackets()) diff = 0;
  pollfd pfd{fd_, POLLIN, 0};
  // Microseconds, not poll's milliseconds: a timer is not overslept.
  const timespec timeout{diff <= 0 ? 0 : diff / 1000000, diff <= 0 ? 0 : (diff % 1000000) * 1000L};
  ppoll(&pfd, 1, &timeout, nullptr);
  uint8_t buf[65536];
  // The cap lets sending and connection processing run even under a steady inflow; an empty socket
  // ends the loop sooner.
  for (int i = 0; i < 256; ++i) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) break;
    endpoint.packetIn(buf, static_cast<size_t>(n), address(), reinterpret_cast<const sockaddr*>(&from), &peer_, 0);
  }
  if (endpoint.hasUnsentPackets()) endpoint.sendUnsentPackets();
  endpoint.processConns();
}

bool UdpDriver::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pass(10000);
  }
  return true;
}

void UdpDriver::start() {
  stopping_ = false;
  thread_ = std::thread([this] {
    while (!stopping_.load(std::memory_order_relaxed)) pass(1000);
  });
}

void UdpDriver::stop() {
  // The flag is seen between passes, so the join waits for the current one to finish.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace velto::remote::quic::test
