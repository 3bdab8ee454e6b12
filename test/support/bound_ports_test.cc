#include "bound_ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace velto::test {
namespace {

// A UDP socket on loopback, bound to `port` (0: the kernel chooses).
class UdpSocket {
 public:
  explicit UdpSocket(int family = AF_INET, uint16_t port = 0) : fd(::socket(family, SOCK_DGRAM, 0)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in.sin_port = htons(port);
      length = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      in6.sin6_port = htons(port);
      length = sizeof in6;
    }
    bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~UdpSocket() { close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  bool isBound() const { return bound; }
  uint16_t port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                              : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd;
  bool bound = false;
};

// A forked process that holds `count` UDP sockets and closes and binds
// them again without pause until it is killed, as the other tests of a
// loaded machine do in the same network namespace.
class SocketChurn {
 public:
  explicit SocketChurn(int count) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      churn(count, ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    started = child > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~SocketChurn() {
    if (child <= 0) return;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  SocketChurn(const SocketChurn&) = delete;
  SocketChurn& operator=(const SocketChurn&) = delete;

  bool isStarted() const { return started; }

 private:
  // Only system calls in the forked child.
  [[noreturn]] static void churn(int count, int ready) {
    std::vector<int> fds(static_cast<size_t>(count), -1);
    const auto open = [] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      return fd;
    };
    for (int& fd : fds) fd = open();
    const char byte = 1;
    if (::write(ready, &byte, 1) != 1) ::_exit(1);
    ::close(ready);
    for (uint32_t state = 1;;) {
      state = state * 1664525u + 1013904223u;
      int& fd = fds[(state >> 8) % fds.size()];
      ::close(fd);
      fd = open();
    }
  }

  pid_t child = -1;
  bool started = false;
};

TEST(BoundPortsTest, FindsTheOneNewSocketOfEitherFamily) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const UdpSockets before = boundUdpSockets();
    EXPECT_EQ(newUdpPort(before), 0);
    UdpSocket socket(family);
    if (!socket.isBound() && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(socket.isBound());
    EXPECT_EQ(newUdpPort(before), socket.port());
    EXPECT_EQ(boundUdpPorts().count(socket.port()), 1u);
    UdpSocket second(family);
    ASSERT_TRUE(second.isBound());
    EXPECT_EQ(newUdpPort(before), 0) << "two new sockets";
    socket.close();
    EXPECT_EQ(newUdpPort(before), second.port());
  }
}

// A socket closed after the snapshot whose port the kernel gives to the
// new one: the new socket is still told apart.
TEST(BoundPortsTest, FindsANewSocketOnThePortOfOneClosedSinceTheSnapshot) {
  auto old = std::make_unique<UdpSocket>();
  ASSERT_TRUE(old->isBound());
  const uint16_t port = old->port();
  const UdpSockets before = boundUdpSockets();
  old.reset();
  UdpSocket replacement(AF_INET, port);
  ASSERT_TRUE(replacement.isBound());
  EXPECT_EQ(newUdpPort(before), port);
}

// Sockets that other processes open and close all the while, more than
// one page of the kernel's UDP table holds, never hide ours.
TEST(BoundPortsTest, FindsEveryNewSocketWhileOtherProcessesChurnSockets) {
  const SocketChurn churn(200);
  ASSERT_TRUE(churn.isStarted());
  int missed = 0;
  for (int round = 0; round < 1000; ++round) {
    const UdpSockets before = boundUdpSockets();
    UdpSocket socket;
    ASSERT_TRUE(socket.isBound());
    if (newUdpPort(before) != socket.port()) ++missed;
  }
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace velto::test
