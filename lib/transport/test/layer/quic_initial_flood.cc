/*
 * Prepares client Initials ahead of time, then sends them from many UDP sockets at a fixed pace.
 * The constructor fills initials_ and fds_, which stay unchanged until destruction, so the sending
 * thread reads them without the lock. start() launches run(), which counts in sent_ and wakes
 * waitSent() through cv_; stop() uses the same condition variable to cut the pacing wait short.
 */
#include "quic_initial_flood.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "quic_test_peer.h"

namespace velto::remote::quic::test {

namespace {

// Clients per endpoint that makes Initials: each keeps its connections
// until it goes.
constexpr size_t kClientsPerMaker = 64;

}  // namespace

InitialFlood::InitialFlood(SSL_CTX* clientCtx, const char* fromAddress, size_t count, size_t ports) {
  const sockaddr_in anyServer = loopback(4433);
  while (initials_.size() < count) {
    TestPeer maker(QuicMode::kClient, clientCtx, 6000);
    bool first = true;
    maker.packetsOut = [&](const QuicOutSpec* specs, unsigned n) {
      // The first datagram of a connection is its Initial.
      if (first && n > 0) {
        const auto* base = static_cast<const uint8_t*>(specs[0].iov[0].iov_base);
        initials_.emplace_back(base, base + specs[0].iov[0].iov_len);
        first = false;
      }
      return static_cast<int>(n);
    };
    // For 1000 Initials this takes 16 makers: 15 make 64 each and the last makes 40.
    for (size_t i = 0; i < kClientsPerMaker && initials_.size() < count; ++i) {
      first = true;
      // Returning here leaves fds_ empty, so ok() is false even if some Initials were made.
      if (maker.connect(reinterpret_cast<const sockaddr*>(&anyServer)) == nullptr) return;
      maker.endpoint().processConns();
    }
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (inet_pton(AF_INET, fromAddress, &from.sin_addr) != 1) return;
  for (size_t i = 0; i < ports; ++i) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
      close(fd);
      break;
    }
    fds_.push_back(fd);
  }
}

InitialFlood::~InitialFlood() {
  stop();
  for (int fd : fds_) close(fd);
}

void InitialFlood::start(const sockaddr_in& server, double perSecond) {
  // Joins an earlier thread first, because assigning to a joinable std::thread terminates the
  // process.
  stop();
  stopping_ = false;
  thread_ = std::thread([this, server, perSecond] { run(server, perSecond); });
}

void InitialFlood::stop() {
  {
    // Setting the flag under the mutex keeps run() from missing the wake-up between its check and
    // its wait. The lock is released before join(), since run() needs it to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool InitialFlood::waitSent(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return sent_ >= n; });
}

void InitialFlood::run(sockaddr_in server, double perSecond) {
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / perSecond));
  auto next = std::chrono::steady_clock::now();
  for (size_t i = 0; i < initials_.size(); ++i) {
    const std::vector<uint8_t>& initial = initials_[i];
    // Answers are never read: the sockets' buffers fill and drop them.
    sendto(fds_[i % fds_.size()], initial.data(), initial.size(), 0, reinterpret_cast<const sockaddr*>(&server),
           sizeof(server));
    std::unique_lock<std::mutex> lock(mutex_);
    ++sent_;
    cv_.notify_all();
    // Counted from the schedule and not from the current time, so a late send does not lower the
    // average rate. At 50 a second, next moves by 20 ms.
    next += interval;
    // The rate of the flood, not a wait for anything.
    if (cv_.wait_until(lock, next, [this] { return stopping_.load(); })) return;
  }
}

}  // namespace velto::remote::quic::test
