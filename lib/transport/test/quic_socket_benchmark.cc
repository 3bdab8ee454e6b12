#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "quic/quic_socket.h"

namespace velto::remote {
namespace {

class CountingDelegate : public QuicSocketIfc::Delegate {
 public:
  void onPacket(void*, size_t, sockaddr_storage*, sockaddr_storage*, int) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++received_;
    arrived_.notify_one();
  }
  void waitFor(uint64_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [&] { return received_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  uint64_t received_ = 0;
};

// A client socket sending to a server socket on loopback.
struct SocketPair {
  bool connect() {
    if (!server.connect("127.0.0.1", 0, &serverDelegate)) return false;
    serverAddress = server.getLocalAddress();
    const auto port = ntohs(reinterpret_cast<const sockaddr_in&>(serverAddress).sin_port);
    return client.connect("127.0.0.1", port, &clientDelegate);
  }
  void send(iovec* iov) { client.sendPacket(reinterpret_cast<const sockaddr*>(&serverAddress), iov, 1); }

  CountingDelegate serverDelegate, clientDelegate;
  QuicSocket server{QuicSocket::Server};
  QuicSocket client{QuicSocket::Client};
  sockaddr_storage serverAddress{};
};

// From sendPacket on one socket to onPacket on the other, one datagram at a
// time: the latency the socket layer adds on loopback.
void BM_SocketDatagramLatency(benchmark::State& state) {
  SocketPair pair;
  if (!pair.connect()) return state.SkipWithError("connect");
  std::string payload(static_cast<size_t>(state.range(0)), 'p');
  iovec iov{payload.data(), payload.size()};
  uint64_t sent = 0;
  for (auto _ : state) {
    pair.send(&iov);
    pair.serverDelegate.waitFor(++sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload.size()));
}
BENCHMARK(BM_SocketDatagramLatency)->Arg(1200)->UseRealTime();

// Bursts of datagrams small enough never to overflow the receive queue.
void BM_SocketDatagramBurst(benchmark::State& state) {
  SocketPair pair;
  if (!pair.connect()) return state.SkipWithError("connect");
  std::string payload(1200, 'p');
  iovec iov{payload.data(), payload.size()};
  constexpr int kBurst = 64;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) pair.send(&iov);
    sent += kBurst;
    pair.serverDelegate.waitFor(sent);
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * payload.size()));
}
BENCHMARK(BM_SocketDatagramBurst)->UseRealTime();

// connect followed by disconnect with no traffic: bounded by the exit checker.
void BM_SocketConnectDisconnect(benchmark::State& state) {
  CountingDelegate delegate;
  for (auto _ : state) {
    QuicSocket socket(QuicSocket::Server);
    if (!socket.connect("127.0.0.1", 0, &delegate)) return state.SkipWithError("connect");
    socket.disconnect();
  }
}
BENCHMARK(BM_SocketConnectDisconnect)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::remote
