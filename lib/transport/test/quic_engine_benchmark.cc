// Two engines on loopback: bulk video throughput from host to client, the
// round trip of a small upstream message answered by the host, and how long
// after onConnected a connection takes full-size datagrams.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quic/quic_engine.h"
#include "quic_engine_fixtures.h"

namespace velto::remote {
namespace {

// Counts received bytes; the host side answers each upstream chunk.
class CountingDelegate : public QuicEngineIfc::Delegate {
 public:
  void onConnected() override { bump([this] { connected = true; }); }
  // Runs on an engine thread. The answer is as long as the chunk, so a message delivered in
  // several chunks still brings back its full byte count. With echo null, the bytes are only
  // counted.
  void onMessage(uint32_t, void*, size_t length) override {
    bump([&] { received += length; });
    if (QuicEngine* host = echo.load()) {
      uint32_t id = 0;
      host->send(std::string(length, 'e'), STREAM_TYPE_DOWNSTREAM, id);
    }
  }
  void onMessageSent(uint32_t) override {}
  void onDatagram(void*, size_t) override {}
  void onDisconnected(bool) override {}
  void onCloseFrameReceived(bool, uint64_t, std::string&&) override {}

  // The total counts from the delegate's creation and is not reset between iterations, so callers
  // raise their target each time. False means the guard ran out.
  bool waitReceived(size_t total) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, velto::test::kHangGuard, [&] { return received >= total; });
  }
  bool waitConnected() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, velto::test::kHangGuard, [&] { return connected; });
  }

  // Atomic because the benchmark thread sets it while an engine thread may be reading it.
  std::atomic<QuicEngine*> echo{nullptr};

 private:
  // The change happens under the mutex the waiters hold while testing their condition, so a
  // notification cannot slip between that test and the sleep.
  template <typename F>
  void bump(F change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change();
    }
    cv.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false;
  size_t received = 0;
};

// Members are destroyed in reverse order: the client goes first, then the server, and only then
// the delegates they report into. Keep the engines declared last among these.
struct Pair {
  Pair() {
    // Port 0 lets the system pick a free port, which is read back from the bound socket and handed
    // to the client. The server therefore has to be started first.
    server = std::make_unique<QuicEngine>(QuicEngineIfc::Mode::Server, "127.0.0.1:0", &serverEvents,
                                          tls.serverBuilder()->build(), QuicEngine::kDefaultDatagramLimitBytes, true);
    server->start();
    server->connect();
    const uint16_t port = velto::test::portOf(server->getEngineCtx()->socket->getLocalAddress());
    client = std::make_unique<QuicEngine>(QuicEngineIfc::Mode::Client, "127.0.0.1:" + std::to_string(port),
                                          &clientEvents, tls.clientBuilder(tls.trustDir)->build());
    client->start();
    client->connect();
    // A constructor returns no result, so a time-out on either side leaves ok false for the
    // benchmarks to check.
    ok = clientEvents.waitConnected() && serverEvents.waitConnected();
  }

  velto::test::Tls tls;
  CountingDelegate serverEvents;
  CountingDelegate clientEvents;
  std::unique_ptr<QuicEngine> server;
  std::unique_ptr<QuicEngine> client;
  bool ok = false;
};

// One iteration sends 16 frames and ends when the client has counted their bytes: 1 MiB in total
// for 64 KiB frames, 16 MiB for 1 MiB frames.
void BM_VideoFramesToClient(benchmark::State& state) {
  Pair pair;
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  const auto frameSize = static_cast<size_t>(state.range(0));
  constexpr int kFramesPerBatch = 16;
  const std::string frame(frameSize, 'v');
  size_t expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFramesPerBatch; ++i) {
      uint32_t id = 0;
      // Sends a fresh copy, so frame stays intact for the next round.
      pair.server->send(std::string(frame), STREAM_TYPE_VIDEO, id);
    }
    expected += frameSize * kFramesPerBatch;
    if (!pair.clientEvents.waitReceived(expected)) {
      state.SkipWithError("frames did not arrive");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(expected));
}
// The engines work on their own threads while this one sleeps, so its CPU time would overstate the
// throughput; wall time is used instead.
BENCHMARK(BM_VideoFramesToClient)->Arg(64 * 1024)->Arg(1024 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_UpstreamRoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.ok) {
    state.SkipWithError("no connection");
    return;
  }
  pair.serverEvents.echo = pair.server.get();
  const std::string message(64, 'u');
  size_t expected = 0;
  for (auto _ : state) {
    uint32_t id = 0;
    pair.client->send(std::string(message), STREAM_TYPE_UPSTREAM, id);
    // After the third 64-byte message the target is 192, so answers to earlier messages cannot
    // satisfy the wait.
    expected += message.size();
    if (!pair.clientEvents.waitReceived(expected)) {
      state.SkipWithError("no answer");
      return;
    }
  }
  pair.serverEvents.echo = nullptr;
}
BENCHMARK(BM_UpstreamRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// From the client's onConnected until both engines report the full
// datagram limit (path-MTU discovery has raised the packet size).
void BM_FullDatagramLimitAfterConnected(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration needs a new connection, because the limit has already risen on an old one.
    Pair pair;
    // The clock starts after the constructor has waited for both sides, which keeps the handshake
    // out of the result.
    const auto connected = std::chrono::steady_clock::now();
    if (!pair.ok) {
      state.SkipWithError("no connection");
      return;
    }
    const auto deadline = connected + velto::test::kHangGuard;
    // Both engines must reach the limit, so the slower one sets the time.
    while (pair.client->getDatagramSizeLimit() < QuicEngine::kDefaultDatagramLimitBytes ||
           pair.server->getDatagramSizeLimit() < QuicEngine::kDefaultDatagramLimitBytes) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the limit stayed below 1200");
        return;
      }
      std::this_thread::yield();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count());
  }
}
// Manual time leaves out connection setup, so the count is fixed at 20; otherwise the library
// would repeat costly handshakes until the short measured times added up.
BENCHMARK(BM_FullDatagramLimitAfterConnected)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velto::remote

BENCHMARK_MAIN();
