// Loopback figures of the QUIC layer beside plain UDP (the floor): one
// stream's bulk throughput and a small message's round trip, both sides in
// one process. Every side sends one datagram per send call. Also how long a
// client waits to get in while a flood of half-open handshakes goes on.
// (The gtlsserver/gtlsclient pair is measured by velto_loopback_bench.)
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "quic_initial_flood.h"
#include "quic_udp_driver.h"

namespace velto::remote::quic::test {
namespace {

constexpr size_t kBulkBytes = 32 << 20;
constexpr size_t kMessageBytes = 64;

// A connected client and server, each driven on a thread of its own (the
// server's) or the benchmark's (the client's).
struct LayerPair {
  velto::test::TestPki pki;
  bssl::UniquePtr<SSL_CTX> serverCtx = makeServerSslCtx(pki);
  bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(&pki);
  TestPeer server{QuicMode::kServer, serverCtx.get(), 0};
  TestPeer client{QuicMode::kClient, clientCtx.get(), 0};
  UdpDriver serverDriver{server};
  UdpDriver clientDriver{client};
  QuicConnection* conn = nullptr;
  QuicStream* stream = nullptr;

  bool open() {
    client.onNewConn = [](QuicConnection* c) { c->makeStream(); };
    client.onNewStream = [this](QuicStream* s) { stream = s; };
    serverDriver.start();
    conn = client.connect(serverDriver.address());
    return conn != nullptr && clientDriver.runUntil([this] { return stream != nullptr; });
  }
  ~LayerPair() { serverDriver.stop(); }
};

void BM_LayerBulk(benchmark::State& state) {
  LayerPair pair;
  // The server answers each byte the client sends with kBulkBytes on the
  // same stream.
  std::string block(256 * 1024, 'x');
  size_t toSend = 0;  // server thread only
  pair.server.onRead = [&](QuicStream* s) {
    char buf[64];
    ssize_t n = s->read(buf, sizeof(buf));
    if (n > 0) {
      toSend += kBulkBytes * static_cast<size_t>(n);
      s->wantWrite(true);
    }
  };
  pair.server.onWrite = [&](QuicStream* s) {
    while (toSend > 0) {
      ssize_t n = s->write(block.data(), std::min(toSend, block.size()));
      if (n <= 0) return;
      toSend -= static_cast<size_t>(n);
    }
    s->wantWrite(false);
  };
  size_t received = 0;
  pair.client.onRead = [&](QuicStream* s) {
    static char buf[512 * 1024];
    ssize_t n = s->read(buf, sizeof(buf));
    if (n > 0) received += static_cast<size_t>(n);
  };
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    received = 0;
    pair.stream->write("g", 1);
    pair.stream->flush();
    if (!pair.clientDriver.runUntil([&] { return received >= kBulkBytes; }, std::chrono::seconds(60))) {
      state.SkipWithError("transfer stalled");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
  state.counters["lost"] = static_cast<double>(pair.conn->lostPackets());
}
BENCHMARK(BM_LayerBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerRoundTrip(benchmark::State& state) {
  LayerPair pair;
  pair.server.onRead = [](QuicStream* s) {
    char buf[4096];
    ssize_t n = s->read(buf, sizeof(buf));
    if (n > 0) s->write(buf, static_cast<size_t>(n));
  };
  size_t received = 0;
  pair.client.onRead = [&](QuicStream* s) {
    char buf[4096];
    ssize_t n = s->read(buf, sizeof(buf));
    if (n > 0) received += static_cast<size_t>(n);
  };
  if (!pair.open()) {
    state.SkipWithError("no connection");
    return;
  }
  char message[kMessageBytes] = {};
  for (auto _ : state) {
    received = 0;
    pair.stream->write(message, sizeof(message));
    pair.stream->flush();
    if (!pair.clientDriver.runUntil([&] { return received >= kMessageBytes; })) {
      state.SkipWithError("no answer");
      return;
    }
  }
}
BENCHMARK(BM_LayerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A client's wait, from its first Initial until its handshake completes,
// while 50 valid Initials a second with fresh connection IDs come from 256
// ports of 127.0.0.1 (the client's own address; arg 1: of 127.0.0.2). A
// handshake that fails (its 10 s time-out) is tried again at once, as a
// client that keeps trying; after 60 s the iteration counts as 60 s.
// Clients come one every half second of flood.
void BM_HandshakeDuringFlood(benchmark::State& state) {
  constexpr double kInitialsPerSecond = 50;
  constexpr auto kGiveUp = std::chrono::seconds(60);
  velto::test::TestPki pki;
  bssl::UniquePtr<SSL_CTX> serverCtx = makeServerSslCtx(pki);
  bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(&pki);
  TestPeer server{QuicMode::kServer, serverCtx.get(), 0};
  UdpDriver serverDriver{server};
  // Enough Initials for every iteration to give up once.
  const size_t iterations = static_cast<size_t>(state.max_iterations);
  InitialFlood flood(clientCtx.get(), state.range(0) == 0 ? "127.0.0.1" : "127.0.0.2",
                     static_cast<size_t>(kInitialsPerSecond * 65) * (iterations + 1));
  if (!serverDriver.ok() || !flood.ok()) {
    state.SkipWithError("no sockets");
    return;
  }
  serverDriver.start();
  flood.start(*reinterpret_cast<const sockaddr_in*>(serverDriver.address()), kInitialsPerSecond);
  // Twice as many half-open handshakes as the server holds connections.
  if (!flood.waitSent(64, std::chrono::seconds(20))) {
    state.SkipWithError("flood did not start");
    return;
  }
  size_t attempts = 0;
  double longest = 0;
  for (auto _ : state) {
    // Clients come throughout the flood, one every half second of it.
    flood.waitSent(flood.sent() + static_cast<size_t>(kInitialsPerSecond / 2), kGiveUp);
    const auto start = std::chrono::steady_clock::now();
    bool in = false;
    while (!in && std::chrono::steady_clock::now() - start < kGiveUp) {
      TestPeer client{QuicMode::kClient, clientCtx.get(), 0};
      UdpDriver clientDriver{client};
      ++attempts;
      if (!clientDriver.ok() || client.connect(serverDriver.address()) == nullptr) break;
      TestPeer::ConnRecord& record = *client.conns()[0];
      clientDriver.runUntil([&] { return record.closed || record.conn->handshakeCompleted(); }, kGiveUp);
      in = !record.closed && record.conn->handshakeCompleted();
    }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    longest = std::max(longest, waited);
    state.SetIterationTime(waited);
  }
  flood.stop();
  serverDriver.stop();
  state.counters["attempts"] = static_cast<double>(attempts);
  state.counters["longest_ms"] = longest * 1000;
  state.counters["initials"] = static_cast<double>(flood.sent());
}
BENCHMARK(BM_HandshakeDuringFlood)->Arg(0)->Arg(1)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Plain UDP: an echo thread returns every datagram.
struct UdpEcho {
  int server = socket(AF_INET, SOCK_DGRAM, 0);
  int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in serverAddress = loopback(0);
  std::atomic<bool> stop{false};
  std::thread thread;

  UdpEcho() {
    int size = 4 << 20;
    for (int fd : {server, client}) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    socklen_t len = sizeof(serverAddress);
    bind(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof(serverAddress));
    getsockname(server, reinterpret_cast<sockaddr*>(&serverAddress), &len);
    connect(client, reinterpret_cast<sockaddr*>(&serverAddress), sizeof(serverAddress));
    timeval tv{0, 100000};
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread = std::thread([this] {
      char buf[2048];
      while (!stop) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof(from);
        ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n > 0) sendto(server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    });
  }
  ~UdpEcho() {
    stop = true;
    thread.join();
    close(server);
    close(client);
  }
};

void BM_UdpEchoBulk(benchmark::State& state) {
  UdpEcho echo;
  constexpr size_t kDatagram = 1200;
  constexpr int kWindow = 64;
  char buf[kDatagram] = {};
  for (auto _ : state) {
    size_t sent = 0;
    size_t back = 0;
    int inFlight = 0;
    while (back < kBulkBytes) {
      while (inFlight < kWindow && sent < kBulkBytes) {
        send(echo.client, buf, kDatagram, 0);
        sent += kDatagram;
        ++inFlight;
      }
      ssize_t n = recv(echo.client, buf, sizeof(buf), 0);
      if (n <= 0) {
        inFlight = 0;  // lost: send more
        continue;
      }
      back += static_cast<size_t>(n);
      --inFlight;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBulkBytes));
}
BENCHMARK(BM_UdpEchoBulk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UdpEchoRoundTrip(benchmark::State& state) {
  UdpEcho echo;
  char buf[kMessageBytes] = {};
  for (auto _ : state) {
    send(echo.client, buf, sizeof(buf), 0);
    while (recv(echo.client, buf, sizeof(buf), 0) <= 0) send(echo.client, buf, sizeof(buf), 0);
  }
}
BENCHMARK(BM_UdpEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace velto::remote::quic::test

BENCHMARK_MAIN();
