// Runs a TestPeer over a real UDP socket on loopback: one socket bound to
// 127.0.0.1 on a kernel-chosen port, one datagram per send call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "quic_test_peer.h"

namespace velto::remote::quic::test {

// A loopback UDP port that was free a moment ago, for a program that must
// be given a port number.
uint16_t freeUdpPort();

class UdpDriver {
 public:
  // Binds the socket and makes it the peer's address and packet output.
  explicit UdpDriver(TestPeer& peer);
  ~UdpDriver();
  UdpDriver(const UdpDriver&) = delete;
  UdpDriver& operator=(const UdpDriver&) = delete;

  bool ok() const { return fd_ >= 0; }
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }

  // Drives the peer on this thread until `done` holds; false after `limit`.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Drives the peer on a thread of the driver's own until stop().
  void start();
  void stop();

  // One pass on the calling thread: waits up to `maxWaitUs` (less when a
  // timer of the peer is due sooner) for datagrams, feeds every one that
  // waits, and processes the connections.
  void pass(int maxWaitUs);

 private:
  int send(const QuicOutSpec* specs, unsigned count);

  TestPeer& peer_;
  int fd_ = -1;
  sockaddr_in address_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace velto::remote::quic::test
