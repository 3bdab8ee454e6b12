// A handshake flood on loopback: valid first Initials of clients that never
// answer, each with connection IDs and packet keys of its own (so each one
// opens a handshake of its own at a server that takes it), sent at a steady
// rate from many UDP source ports of one or more loopback addresses.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto::remote::quic::test {

// Where a flood comes from: `addresses` consecutive loopback addresses
// from `firstAddress` (127.0.0.2 and up reach a server on 127.0.0.1 with
// no set-up), with `portsPerAddress` sockets on each.
struct FloodSources {
  const char* firstAddress = "127.0.0.2";
  size_t addresses = 1;
  size_t portsPerAddress = 256;
};

class InitialFlood {
 public:
  // Takes the first Initial of a client made with `clientCtx` as the
  // pattern of every Initial, and binds the sockets of `from`. Sends at
  // most `count` Initials. Nothing is sent before start().
  InitialFlood(SSL_CTX* clientCtx, const FloodSources& from, size_t count);
  // From `ports` sockets of one address.
  InitialFlood(SSL_CTX* clientCtx, const char* fromAddress, size_t count, size_t ports = 256)
      : InitialFlood(clientCtx, FloodSources{fromAddress, 1, ports}, count) {}
  ~InitialFlood();
  InitialFlood(const InitialFlood&) = delete;
  InitialFlood& operator=(const InitialFlood&) = delete;

  bool ok() const { return !pattern_.empty() && !fds_.empty(); }

  // Sends the Initials to `server`, `perSecond` of them a second (in
  // bursts of what is due each millisecond), each from the next socket in
  // turn so that consecutive ones come from different addresses, on a
  // thread of its own until stop() or until `count` have gone.
  void start(const sockaddr_in& server, double perSecond);
  void stop();

  // Waits until `n` Initials have gone out; false after `limit`.
  bool waitSent(size_t n, std::chrono::milliseconds limit);
  size_t sent() const { return sent_.load(); }
  // Initials a second actually sent since start(), until stop().
  double achievedRate() const;

  // The `index`-th Initial: the pattern with connection IDs made from
  // `index` and the keys they call for.
  std::vector<uint8_t> initial(uint64_t index) const;

 private:
  void run(sockaddr_in server, double perSecond);

  // The pattern, with its header unprotected and its payload decrypted.
  std::vector<uint8_t> pattern_;
  size_t dcidOffset_ = 0;
  size_t dcidLen_ = 0;
  size_t scidOffset_ = 0;
  size_t scidLen_ = 0;
  size_t pnOffset_ = 0;
  size_t pnLen_ = 0;
  uint64_t pn_ = 0;
  uint64_t seed_ = 0;

  std::vector<int> fds_;
  size_t count_ = 0;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> elapsedNs_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace velto::remote::quic::test
