/*
 * Drives a QuicSocket over real loopback UDP and checks what reaches its delegate, what goes out
 * on the wire and what gets logged. PeerSocket plays the remote end with plain system calls, while
 * RecordingDelegate copies each datagram under a mutex so that the test thread can wait for it and
 * inspect it. Send errors come from a replaced sendmsg steered by one process-wide atomic, which a
 * test must set back to 0 after use. The last test opens no socket: it builds control messages by
 * hand and passes them straight to readAncillaryData.
 */
#include "quic/quic_socket.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "log_capture.h"

namespace {
// When not 0, sendmsg fails with this errno instead of sending.
std::atomic<int> gSendmsgFailure{0};
}  // namespace

// Lets the tests make the kernel's answer to a send whatever they need.
extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  using SendmsgFn = ssize_t (*)(int, const msghdr*, int);
  // RTLD_NEXT finds the next definition after this one, the C library's; a plain call to sendmsg
  // here would recurse. The static makes the lookup happen once, and its initialisation is
  // thread-safe.
  static const auto realSendmsg = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
  // Loaded once, so the value tested is also the value stored in errno even if another thread
  // changes it in between.
  if (const int failure = gSendmsgFailure.load()) {
    errno = failure;
    return -1;
  }
  return realSendmsg(fd, message, flags);
}

namespace velto::remote {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::milliseconds kHangGuard = 10s;

// Owns copies of everything passed to onPacket, so a test can look at a datagram after the
// callback has returned.
struct Packet {
  std::string data;
  sockaddr_storage local;
  sockaddr_storage peer;
  int ecn;
};

// Collects datagrams; can hold the socket's thread inside onPacket.
class RecordingDelegate : public QuicSocketIfc::Delegate {
 public:
  void onPacket(void* data, size_t length, sockaddr_storage* local, sockaddr_storage* peer, int ecn) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded and announced before the wait below, so a test can see the very packet on which the
    // reader is being held.
    packets_.push_back({std::string(static_cast<const char*>(data), length), *local, *peer, ecn});
    changed_.notify_all();
    // Returns at once unless hold(true) is in force. While it waits the mutex is released, so
    // packets() and hold() still work from the test thread.
    changed_.wait(lock, [this] { return !holding_; });
  }

  // Waits until `done` holds for the packets so far, at most `timeout`.
  template <typename Predicate>
  bool waitUntilFor(std::chrono::milliseconds timeout, Predicate done) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The emptiness check comes first so that `done` may call back() on the vector. On timeout the
    // result is the condition's last value, so false means it still did not hold.
    return changed_.wait_for(lock, timeout, [&] { return !packets_.empty() && done(packets_); });
  }
  bool waitForCount(size_t count) {
    return waitUntilFor(kHangGuard, [count](const std::vector<Packet>& packets) { return packets.size() >= count; });
  }
  // Returns a copy made under the lock, because the reader may append while the test iterates.
  std::vector<Packet> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = on;
    // The held reader and the waiting test share this condition variable, so all waiters are woken
    // and each checks its own condition again.
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Packet> packets_;
  bool holding_ = false;
};

// Gives the port in host byte order. Any family other than AF_INET is read as IPv6, so the address
// must already be filled in.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

std::string hostOf(const sockaddr_storage& address) {
  // Large enough for the text of either family, and zeroed so that a failed inet_ntop yields an
  // empty string.
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(address).sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
  inet_ntop(address.ss_family, raw, text, sizeof text);
  return text;
}

// A plain UDP socket of the test's own on loopback, port chosen by the kernel.
class PeerSocket {
 public:
  // The length() calls in the body depend on family_ being set. Binding to port 0 lets the kernel
  // choose, and getsockname then reads the chosen port back for address().
  explicit PeerSocket(int family) : family_(family), fd_(::socket(family, SOCK_DGRAM, 0)) {
    sockaddr_storage address = loopback(family, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), length()), 0);
    socklen_t size = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size);
  }
  ~PeerSocket() { ::close(fd_); }

  static sockaddr_storage loopback(int family, int port) {
    sockaddr_storage address{};
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(address);
      in.sin_family = AF_INET;
      in.sin_port = htons(port);
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(port);
      in6.sin6_addr = in6addr_loopback;
    }
    return address;
  }

  // Marks every later datagram with these ECN bits.
  void setEcn(int ecn) {
    // ECN is the low two bits of the IPv4 TOS byte and of the IPv6 traffic class. The whole byte
    // is set, so callers can add DSCP bits above them.
    if (family_ == AF_INET) {
      ASSERT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_TOS, &ecn, sizeof ecn), 0);
    } else {
      ASSERT_EQ(::setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &ecn, sizeof ecn), 0);
    }
  }
  void sendTo(const sockaddr_storage& destination, const std::string& data) {
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&destination), length()),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram, or "<nothing>" after the hang guard.
  std::string receive() {
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // Bigger than the largest UDP payload, so nothing is cut off. An empty datagram gives n == 0
    // and returns "", which stays distinct from the timeout text.
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<size_t>(n));
  }
  const sockaddr_storage& address() const { return address_; }

 private:
  socklen_t length() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  int family_;
  int fd_;
  sockaddr_storage address_{};
};

struct Family {
  int family;
  const char* loopback;
  const char* wildcard;
};
// The texts are compared with hostOf results, so they must be spelled the way inet_ntop prints
// them.
const Family kFamilies[] = {{AF_INET, "127.0.0.1", "0.0.0.0"}, {AF_INET6, "::1", "::"}};

// The fixture is built anew for each test and outlives the sockets declared in a test body, so the
// delegate is still there while they shut down.
class QuicSocketTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  RecordingDelegate delegate;
};

TEST_F(QuicSocketTest, ServerBindsTheGivenAddressAndDeliversDatagramsWithThePeer) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.loopback);
    // A new delegate per family starts the count at zero, and declaring it before the socket means
    // it is destroyed after it.
    RecordingDelegate received;
    QuicSocket socket(QuicSocket::Server);
    ASSERT_TRUE(socket.connect(f.loopback, 0, &received));
    const sockaddr_storage local = socket.getLocalAddress();
    EXPECT_EQ(local.ss_family, f.family);
    EXPECT_EQ(hostOf(local), f.loopback);
    EXPECT_NE(portOf(local), 0);
    // A server has no fixed peer, so its remote address keeps family 0.
    EXPECT_EQ(socket.getRemoteAddress().ss_family, 0);

    PeerSocket peer(f.family);
    peer.sendTo(local, "first");
    peer.sendTo(local, "second");
    ASSERT_TRUE(received.waitForCount(2));
    const auto packets = received.packets();
    EXPECT_EQ(packets[0].data, "first");
    EXPECT_EQ(packets[1].data, "second");
    for (const Packet& p : packets) {
      // Compares the whole storage, unused bytes included, so the address given to onPacket must
      // equal getLocalAddress byte for byte.
      EXPECT_EQ(std::memcmp(&p.local, &local, sizeof local), 0);
      EXPECT_EQ(hostOf(p.peer), f.loopback);
      EXPECT_EQ(portOf(p.peer), portOf(peer.address()));
      EXPECT_EQ(p.ecn, 0);
    }
  }
}

TEST_F(QuicSocketTest, ClientBindsTheWildcardWithAKernelChosenPortAndSendsToItsRemote) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.loopback);
    // Created first because its kernel-chosen port is the one the client connects to.
    PeerSocket server(f.family);
    QuicSocket socket(QuicSocket::Client);
    ASSERT_TRUE(socket.connect(f.loopback, portOf(server.address()), &delegate));
    const sockaddr_storage local = socket.getLocalAddress();
    const sockaddr_storage remote = socket.getRemoteAddress();
    EXPECT_EQ(hostOf(local), f.wildcard);
    EXPECT_NE(portOf(local), 0);
    EXPECT_EQ(hostOf(remote), f.loopback);
    EXPECT_EQ(portOf(remote), portOf(server.address()));

    // Two buffers make one datagram.
    std::string head = "hello ", tail = "world";
    iovec parts[] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
    EXPECT_TRUE(socket.sendPacket(reinterpret_cast<const sockaddr*>(&remote), parts, 2));
    EXPECT_EQ(server.receive(), "hello world");
  }
}

TEST_F(QuicSocketTest, EmptyDatagramIsReadButNotPassedOn) {
  QuicSocket socket(QuicSocket::Server);
  ASSERT_TRUE(socket.connect("127.0.0.1", 0, &delegate));
  PeerSocket peer(AF_INET);
  peer.sendTo(socket.getLocalAddress(), "");
  // Acts as a marker: it is queued behind the empty datagram, so once it arrives the empty one has
  // been read. Had that one been delivered too, the size and data checks below would fail.
  peer.sendTo(socket.getLocalAddress(), "after");
  ASSERT_TRUE(delegate.waitForCount(1));
  socket.disconnect();
  const auto packets = delegate.packets();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].data, "after");
  // The number between the parentheses varies, so the line is matched in two pieces.
  EXPECT_TRUE(log.contains(kLogTrace, "handleReadEvent("));
  EXPECT_TRUE(log.contains(kLogTrace, "): No messages received from socket."));
}

TEST_F(QuicSocketTest, EcnBitsReachTheDelegate) {
  for (const Family& f : kFamilies) {
    for (int ecn : {1, 2, 3}) {
      SCOPED_TRACE(std::string(f.loopback) + " ecn " + std::to_string(ecn));
      RecordingDelegate received;
      QuicSocket socket(QuicSocket::Server);
      ASSERT_TRUE(socket.connect(f.loopback, 0, &received));
      PeerSocket peer(f.family);
      // The low two bits of 0xb8 are zero, so the OR keeps ecn intact: ecn 3 sends 0xbb and must
      // come back as 3.
      peer.setEcn(ecn | 0xb8);  // a DSCP value above the ECN bits is not passed on
      peer.sendTo(socket.getLocalAddress(), "marked");
      ASSERT_TRUE(received.waitForCount(1));
      EXPECT_EQ(received.packets()[0].ecn, ecn);
      EXPECT_TRUE(log.contains(kLogDebug, "ECN bit has been set for the incoming packet. (ecn=" + std::to_string(ecn) + ")."));
    }
  }
}

// The kernel stamps the drop counter on datagrams queued after a drop; such
// a datagram carries two control messages, and its ECN bits must survive.
TEST_F(QuicSocketTest, DropCounterIsLoggedOnChangeAndEcnSurvivesDrops) {
  QuicSocket socket(QuicSocket::Server);
  ASSERT_TRUE(socket.connect("127.0.0.1", 0, &delegate));
  PeerSocket peer(AF_INET);
  peer.setEcn(3);
  const sockaddr_storage destination = socket.getLocalAddress();

  // Hold the reader inside onPacket and overflow the receive queue.
  delegate.hold(true);
  peer.sendTo(destination, "first");
  // The flood may start only once the reader is stuck in onPacket; otherwise it would keep
  // emptying the queue.
  ASSERT_TRUE(delegate.waitForCount(1));
  const std::string filler(1200, 'f');
  // 6000 datagrams of 1200 bytes are 7,200,000 bytes of payload, meant to exceed what the receive
  // queue holds.
  constexpr size_t kFlood = 6000;
  for (size_t i = 0; i < kFlood; ++i) peer.sendTo(destination, filler);
  delegate.hold(false);

  // Until the queue has drained, a new datagram is dropped as well; repeat
  // it until one arrives. Earlier copies arrived before it or were dropped.
  size_t sent = 1 + kFlood;
  // The increment also runs after the successful pass, so `sent` ends as the exact total. If "last
  // 6001" arrives on the first try, the loop leaves 6002: the first packet, the flood and this
  // one.
  for (bool arrived = false; !arrived; ++sent) {
    // At most 200 tries of 50 ms each, so about 10 seconds.
    ASSERT_LT(sent, 1 + kFlood + 200) << "the queue never drained";
    const std::string last = "last " + std::to_string(sent);
    peer.sendTo(destination, last);
    arrived = delegate.waitUntilFor(std::chrono::milliseconds(50),
                                    [&](const std::vector<Packet>& p) { return p.back().data == last; });
  }
  const auto packets = delegate.packets();
  for (const Packet& p : packets) EXPECT_EQ(p.ecn, 3) << p.data.substr(0, 8);

  std::vector<unsigned> totals;
  for (const auto& line : log.lines()) {
    unsigned total = 0;
    // %*d skips the number in parentheses without counting it, so a matching line converts exactly
    // one value, the total.
    if (std::sscanf(line.text.c_str(), "handleReadEvent(%*d): Receiving buffer overflow, %u packets dropped.", &total) != 1) continue;
    EXPECT_EQ(line.level, kLogTrace);
    totals.push_back(total);
  }
  ASSERT_FALSE(totals.empty());
  // The running total, logged only when it changed.
  for (size_t i = 1; i < totals.size(); ++i) EXPECT_GT(totals[i], totals[i - 1]);
  // Each datagram was either delivered or dropped. The last arrival was queued after every drop,
  // so its counter is final: with 6002 sent and 5800 dropped, 202 must have been delivered.
  EXPECT_EQ(packets.size() + totals.back(), sent);
}

TEST_F(QuicSocketTest, SendPacketRefusals) {
  sockaddr_storage destination = PeerSocket::loopback(AF_INET, 9);
  const auto* to = reinterpret_cast<const sockaddr*>(&destination);
  char byte = 'x';
  iovec one{&byte, 1};

  QuicSocket unconnected(QuicSocket::Client);
  EXPECT_FALSE(unconnected.sendPacket(to, &one, 1));
  EXPECT_TRUE(log.contains(kLogWarn, "sendPacket("));
  EXPECT_TRUE(log.contains(kLogWarn, "): Trying to send packet but socket not connected or already terminating."));

  QuicSocket socket(QuicSocket::Client);
  ASSERT_TRUE(socket.connect("127.0.0.1", 9, &delegate));
  EXPECT_FALSE(socket.sendPacket(to, nullptr, 1));
  EXPECT_TRUE(log.contains(kLogWarn, "): Empty iovec array passed to method. Nothing to be send."));

  socket.disconnect();
  // The unconnected socket above logged the same warning, so without clearing the log the check
  // below would pass on that old line.
  log.clear();
  EXPECT_FALSE(socket.sendPacket(to, &one, 1));
  EXPECT_TRUE(log.contains(kLogWarn, "): Trying to send packet but socket not connected or already terminating."));
}

TEST_F(QuicSocketTest, WouldBlockCountsAsSentOtherErrorsDoNot) {
  QuicSocket socket(QuicSocket::Client);
  PeerSocket server(AF_INET);
  ASSERT_TRUE(socket.connect("127.0.0.1", portOf(server.address()), &delegate));
  const sockaddr_storage remote = socket.getRemoteAddress();
  char byte = 'x';
  iovec one{&byte, 1};
  struct Case {
    int error;
    bool sent;
  } cases[] = {{EAGAIN, true}, {EWOULDBLOCK, true}, {ECONNREFUSED, false}, {ENOBUFS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    log.clear();
    // The override hits every sendmsg in the process, so it is limited to the one call and reset
    // before anything is checked.
    gSendmsgFailure = c.error;
    const bool sent = socket.sendPacket(reinterpret_cast<const sockaddr*>(&remote), &one, 1);
    gSendmsgFailure = 0;
    EXPECT_EQ(sent, c.sent);
    const std::string warning = "): Failed to send message. Socket error: " + std::to_string(c.error) + " " + strerror(c.error);
    // Checks both directions: the warning must appear for a refused send and must be absent when
    // the error counts as sent.
    EXPECT_EQ(log.contains(kLogWarn, warning), !c.sent);
  }
  // The socket stays usable after a failed send.
  EXPECT_TRUE(socket.sendPacket(reinterpret_cast<const sockaddr*>(&remote), &one, 1));
  // The simulated failures put nothing on the wire, so this is the datagram from the send just
  // above.
  EXPECT_EQ(server.receive(), "x");
}

TEST_F(QuicSocketTest, ConnectFailures) {
  struct Case {
    QuicSocket::Mode mode;
    const char* host;
    int port;
    std::string line;
  } cases[] = {
      {QuicSocket::Server, "127.0.0.1", -1, "): Can't parse address: 127.0.0.1"},
      {QuicSocket::Server, "192.0.2.1", 4433, "): Failed to bind to socket: 192.0.2.1:4433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log.clear();
    QuicSocket socket(c.mode);
    EXPECT_FALSE(socket.connect(c.host, c.port, &delegate));
    EXPECT_TRUE(log.contains(kLogError, "connect("));
    EXPECT_TRUE(log.contains(kLogError, c.line));
  }
}

TEST_F(QuicSocketTest, TerminateEndsTheReaderWithoutTraffic) {
  QuicSocket never(QuicSocket::Server);
  // disconnect must be harmless on a socket that never connected, and when repeated.
  never.disconnect();
  never.disconnect();

  QuicSocket socket(QuicSocket::Server);
  ASSERT_TRUE(socket.connect("::1", 0, &delegate));
  const sockaddr_storage local = socket.getLocalAddress();
  const auto start = std::chrono::steady_clock::now();
  socket.disconnect();
  // A hang guard only; the exit checker normally ends the loop within 10 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kHangGuard);
  socket.disconnect();

  // The descriptor is closed: the port can be bound again.
  const int again = ::socket(AF_INET6, SOCK_DGRAM, 0);
  // The bind would fail with EADDRINUSE if the socket still held the port.
  EXPECT_EQ(::bind(again, reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in6)), 0);
  ::close(again);
}

TEST(ReadAncillaryData, ControlMessages) {
  struct Message {
    int level, type;
    uint32_t value;
    // Defaults to a full 32-bit payload; a fourth initialiser shortens it, as for the one-byte TOS
    // and the two-byte drop counter.
    size_t length = sizeof(uint32_t);  // of the payload
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    // Expected return value: true if a drop counter or ECN message was read, even next to
    // unrelated messages, and false if there was none or it was too short.
    bool found;
    uint32_t dropped;
    int ecn;
  } cases[] = {
      {"none", {}, false, 0, 0},
      {"drops", {{SOL_SOCKET, SO_RXQ_OVFL, 7}}, true, 7, 0},
      {"tos as the kernel sends it", {{IPPROTO_IP, IP_TOS, 0xbb, 1}}, true, 0, 3},
      {"tos as an int", {{IPPROTO_IP, IP_TOS, 0x02}}, true, 0, 2},
      {"traffic class", {{IPPROTO_IPV6, IPV6_TCLASS, 0x01}}, true, 0, 1},
      {"drops then tos", {{SOL_SOCKET, SO_RXQ_OVFL, 42}, {IPPROTO_IP, IP_TOS, 0x03, 1}}, true, 42, 3},
      {"other only", {{SOL_SOCKET, SCM_TIMESTAMP, 5}}, false, 0, 0},
      {"other then drops", {{IPPROTO_IP, IP_TTL, 64}, {SOL_SOCKET, SO_RXQ_OVFL, 3}}, true, 3, 0},
      {"truncated drop counter", {{SOL_SOCKET, SO_RXQ_OVFL, 9, 2}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The alignment is needed because cmsghdr headers are written straight into the buffer.
    alignas(cmsghdr) uint8_t control[256] = {};
    uint8_t* next = control;
    for (const Message& m : c.messages) {
      auto* header = reinterpret_cast<cmsghdr*>(next);
      header->cmsg_level = m.level;
      header->cmsg_type = m.type;
      // cmsg_len covers header and payload without trailing padding, while the step to the next
      // header includes it. On 64-bit Linux a one-byte payload has length 17 but takes up 24
      // bytes.
      header->cmsg_len = CMSG_LEN(m.length);
      // Copies only the first m.length bytes of the value, so on a little-endian machine a length
      // of 1 takes the low byte: 0xbb stays 0xbb, whose low two bits give ECN 3.
      std::memcpy(CMSG_DATA(header), &m.value, m.length);
      next += CMSG_SPACE(m.length);
    }
    msghdr message{};
    message.msg_control = control;
    message.msg_controllen = static_cast<size_t>(next - control);
    AncillaryData data;
    EXPECT_EQ(readAncillaryData(message, data), c.found);
    EXPECT_EQ(data.dropped, c.dropped);
    EXPECT_EQ(data.ecn, c.ecn);
  }
}

}  // namespace
}  // namespace velto::remote
