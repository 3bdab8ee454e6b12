#include "bound_ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velto::test {

namespace {

// Descriptor numbers open now, from /proc/self/fd.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    if (end != name.c_str() && *end == '\0') fds.push_back(static_cast<int>(fd));
  }
  return fds;
}

// The inode of descriptor `fd` if it is a socket, from its link
// ("socket:[<inode>]"), which touches no descriptor.
std::optional<uint64_t> socketInode(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  char target[64];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  const std::string link(target, static_cast<size_t>(length));
  constexpr char kPrefix[] = "socket:[";
  if (link.rfind(kPrefix, 0) != 0 || link.back() != ']') return std::nullopt;
  return std::stoull(link.substr(sizeof kPrefix - 1, link.size() - sizeof kPrefix));
}

// A descriptor of our own, closed at the end of the scope.
class OwnDescriptor {
 public:
  explicit OwnDescriptor(long fd) : fd(static_cast<int>(fd)) {}
  ~OwnDescriptor() {
    if (fd >= 0) ::syscall(SYS_close, fd);
  }
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

// The local port of the process's descriptor `fd` if it is a bound UDP
// socket, with its inode. Asked of the socket itself rather than read from
// /proc/net/udp: that table holds the whole network namespace and comes a
// page per read, each page found again by its position, so sockets that
// other processes close meanwhile shift the lines and one of ours can be
// skipped. Other threads may close `fd` at any time, so it is not used
// itself: pidfd_getfd copies it, as a socket that is either whole or gone.
// The copy's number may be one that another thread has just closed, so the
// calls on our descriptors go through syscall(), where the thread sanitizer,
// which does not see the copy made, cannot take them for races on that
// thread's descriptor.
std::optional<std::pair<uint64_t, uint16_t>> udpSocket(int self, int fd) {
  if (!socketInode(fd)) return std::nullopt;
  const OwnDescriptor copy(::syscall(SYS_pidfd_getfd, self, fd, 0));
  if (copy.get() < 0) {
    // Closed meanwhile; anything else means that no socket can be asked.
    if (errno != EBADF) ADD_FAILURE() << "pidfd_getfd: " << std::strerror(errno);
    return std::nullopt;
  }
  const std::optional<uint64_t> inode = socketInode(copy.get());
  if (!inode) return std::nullopt;
  int protocol = 0;
  socklen_t protocolLength = sizeof protocol;
  if (::syscall(SYS_getsockopt, copy.get(), SOL_SOCKET, SO_PROTOCOL, &protocol, &protocolLength) != 0 ||
      protocol != IPPROTO_UDP) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  socklen_t localLength = sizeof local;
  if (::syscall(SYS_getsockname, copy.get(), &local, &localLength) != 0) return std::nullopt;
  uint16_t port = 0;
  if (local.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
  } else if (local.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
  }
  if (port == 0) return std::nullopt;
  return std::make_pair(*inode, port);
}

}  // namespace

UdpSockets boundUdpSockets() {
  UdpSockets sockets;
  const OwnDescriptor self(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self.get() < 0) {
    ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return sockets;
  }
  for (const int fd : openDescriptors()) {
    if (const auto socket = udpSocket(self.get(), fd)) sockets.insert(*socket);
  }
  return sockets;
}

std::set<uint16_t> boundUdpPorts() {
  std::set<uint16_t> ports;
  for (const auto& [inode, port] : boundUdpSockets()) ports.insert(port);
  return ports;
}

uint16_t newUdpPort(const UdpSockets& before) {
  uint16_t found = 0;
  for (const auto& [inode, port] : boundUdpSockets()) {
    if (before.count(inode)) continue;
    if (found) return 0;
    found = port;
  }
  return found;
}

}  // namespace velto::test
