// A handshake flood on loopback: valid first Initials of clients that never
// answer, each with fresh connection IDs, sent at a steady rate from many
// UDP source ports of one address.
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

class InitialFlood {
 public:
  // Makes `count` Initials with `clientCtx` and binds `ports` sockets to
  // `fromAddress` (any loopback address, such as "127.0.0.2"), each on a
  // port the kernel picks. Nothing is sent before start().
  InitialFlood(SSL_CTX* clientCtx, const char* fromAddress, size_t count, size_t ports = 256);
  ~InitialFlood();
  InitialFlood(const InitialFlood&) = delete;
  InitialFlood& operator=(const InitialFlood&) = delete;

  bool ok() const { return !initials_.empty() && !fds_.empty(); }

  // Sends the Initials to `server`, `perSecond` of them a second, each from
  // the next socket in turn, on a thread of its own until stop() or until
  // every Initial has gone once.
  void start(const sockaddr_in& server, double perSecond);
  void stop();

  // Waits until `n` Initials have gone out; false after `limit`.
  bool waitSent(size_t n, std::chrono::milliseconds limit);
  size_t sent() const { return sent_.load(); }

 private:
  void run(sockaddr_in server, double perSecond);

  std::vector<std::vector<uint8_t>> initials_;
  std::vector<int> fds_;
  std::atomic<size_t> sent_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace velto::remote::quic::test
