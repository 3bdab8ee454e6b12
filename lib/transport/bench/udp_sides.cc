// The floor of the latency figures: the same messages cut into 1200-byte
// UDP datagrams, sent one per sendmsg on loopback and put back together on
// the other side, with no QUIC, no encryption and no acknowledgement.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "loopback_sides.h"

namespace velto::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDatagramBytes = 1200;
// Message number, chunk number, chunk count.
struct ChunkHeader {
  uint32_t message;
  uint32_t chunk;
  uint32_t chunks;
};
// 1200 less the 12-byte header leaves 1188 bytes of message per datagram. Both sides compute
// offsets from this value, so they must agree on it.
constexpr size_t kChunkPayload = kDatagramBytes - sizeof(ChunkHeader);
// The control values share the field with message numbers. Those count up from 0 in an int, so
// they stay below 0x80000000 and cannot collide with either.
constexpr uint32_t kHello = 0xffffffffu;
constexpr uint32_t kDone = 0xfffffffeu;

// A loopback socket with 4 MiB buffers (the kernel's limit here), so that
// a whole message fits the receive queue.
int openSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Splits the timeout into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A zero
// timeout would make recv block without limit.
void setReceiveTimeout(int fd, std::chrono::milliseconds timeout) {
  const timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void sendControl(int fd, const sockaddr_in& to, uint32_t what) {
  const ChunkHeader header{what, 0, 0};
  sendto(fd, &header, sizeof header, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

// Publishes its port first, since the receiver needs it to send the hello. The hello's source
// address then becomes the destination of every chunk.
void udpSender(const Workload& work, Report& out) {
  const int fd = openSocket(0);
  if (fd < 0) return out.put("error", 1);
  sockaddr_in self{};
  socklen_t length = sizeof self;
  getsockname(fd, reinterpret_cast<sockaddr*>(&self), &length);
  out.put("port", ntohs(self.sin_port));

  sockaddr_in peer{};
  ChunkHeader header{};
  setReceiveTimeout(fd, kStepLimit);
  // getsockname wrote to this variable, and recvfrom reads it as the size of the address buffer,
  // so it is set again.
  length = sizeof peer;
  if (recvfrom(fd, &header, sizeof header, 0, reinterpret_cast<sockaddr*>(&peer), &length) < 0 || header.message != kHello) {
    return out.put("error", 1);
  }

  const double cpu = processCpuSeconds();
  std::string message(work.messageBytes, 'v');
  // Rounds up: 3000 bytes give (3000 + 1187) / 1188 = 3 chunks, carrying 1188, 1188 and 624 bytes.
  const uint32_t chunks = static_cast<uint32_t>((message.size() + kChunkPayload - 1) / kChunkPayload);
  char datagram[kDatagramBytes];
  const auto start = Clock::now();
  for (int i = 0; i < work.frames(); ++i) {
    // Each send time is counted from the common start, so one late message does not push back
    // those after it.
    std::this_thread::sleep_until(start + i * work.period());
    stamp(reinterpret_cast<uint8_t*>(message.data()));
    for (uint32_t c = 0; c < chunks; ++c) {
      const size_t offset = c * kChunkPayload;
      const size_t n = std::min(kChunkPayload, message.size() - offset);
      const ChunkHeader chunk{static_cast<uint32_t>(i), c, chunks};
      std::memcpy(datagram, &chunk, sizeof chunk);
      std::memcpy(datagram + sizeof chunk, message.data() + offset, n);
      iovec iov{datagram, sizeof chunk + n};
      msghdr msg{};
      msg.msg_name = &peer;
      msg.msg_namelen = sizeof peer;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      sendmsg(fd, &msg, 0);
    }
  }
  setReceiveTimeout(fd, std::chrono::duration_cast<std::chrono::milliseconds>(work.receiveLimit()));
  // Ends on the done message or on the first failed recv, which includes a timeout. The limit
  // applies to each recv, not to the whole wait.
  while (recv(fd, &header, sizeof header, 0) >= 0 && header.message != kDone) {
  }
  out.put("host_cpu_s", processCpuSeconds() - cpu);
  close(fd);
}

void udpReceiver(const Workload& work, uint16_t port, Report& out) {
  const int fd = openSocket(0);
  if (fd < 0) return out.put("error", 1);
  sockaddr_in sender{};
  sender.sin_family = AF_INET;
  sender.sin_port = htons(port);
  sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  struct Partial {
    std::vector<uint8_t> bytes;
    uint32_t have = 0;
  };
  // Keyed by message number, so chunks of different messages may interleave. A message that lost a
  // chunk stays here until the function returns.
  std::map<uint32_t, Partial> partial;
  LatencyLog latency;
  char datagram[2048];
  // The short timeout brings the loop back to its deadline check even when nothing arrives.
  setReceiveTimeout(fd, std::chrono::milliseconds(100));

  const double cpu = processCpuSeconds();
  // The socket is already bound, so chunks sent in answer to the hello queue up even before the
  // first recv.
  sendControl(fd, sender, kHello);
  const auto deadline = Clock::now() + work.receiveLimit();
  while (static_cast<int>(latency.count()) < work.frames() && Clock::now() < deadline) {
    const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
    // Covers a timeout (-1) as well as a runt. The cast keeps the comparison signed; against an
    // unsigned size, -1 would pass as a huge length.
    if (n < static_cast<ssize_t>(sizeof(ChunkHeader))) continue;
    ChunkHeader header;
    std::memcpy(&header, datagram, sizeof header);
    Partial& message = partial[header.message];
    if (message.bytes.empty()) message.bytes.resize(work.messageBytes);
    const size_t offset = header.chunk * kChunkPayload;
    const size_t payload = static_cast<size_t>(n) - sizeof header;
    // A chunk reaching past the message's end is dropped before the copy and is not counted. Chunk
    // 2 starts at byte 2376, for example.
    if (offset + payload > message.bytes.size()) continue;
    std::memcpy(message.bytes.data() + offset, datagram + sizeof header, payload);
    // Completion goes by the number of chunks copied in, so they may arrive in any order.
    if (++message.have == header.chunks) {
      latency.delivered(message.bytes.data());
      partial.erase(header.message);
    }
  }
  out.put("client_cpu_s", processCpuSeconds() - cpu);
  // Unacknowledged: said a few times.
  for (int i = 0; i < 3; ++i) sendControl(fd, sender, kDone);
  latency.report(out, work.frames());
  close(fd);
}

}  // namespace velto::bench
