#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "quic/layer/quic_endpoint_impl.h"
#include "quic_test_peer.h"

namespace velto::remote::quic::test {
namespace {

std::string pattern(size_t len, uint32_t seed) {
  std::string out(len, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < len; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

// Writes a fixed payload on each stream it is given, then ends the stream.
class Writer {
 public:
  void attach(TestPeer& peer) {
    peer.onWrite = [this](QuicStream* s) { write(s); };
  }
  void start(QuicStream* stream, std::string payload, bool fin) {
    jobs_[stream] = Job{std::move(payload), 0, fin};
    stream->wantWrite(true);
  }
  size_t largestWrite = 0;
  bool sawPartialWrite = false;

 private:
  struct Job {
    std::string data;
    size_t offset;
    bool fin;
  };
  void write(QuicStream* stream) {
    auto it = jobs_.find(stream);
    if (it == jobs_.end()) {
      stream->wantWrite(false);
      return;
    }
    Job& job = it->second;
    size_t want = job.data.size() - job.offset;
    ssize_t n = stream->write(job.data.data() + job.offset, want);
    ASSERT_GE(n, 0);
    if (static_cast<size_t>(n) < want) sawPartialWrite = true;
    largestWrite = std::max(largestWrite, static_cast<size_t>(n));
    job.offset += static_cast<size_t>(n);
    if (job.offset < job.data.size()) return;
    if (job.fin) stream->shutdown(1);
    stream->wantWrite(false);
    jobs_.erase(it);
  }
  std::map<QuicStream*, Job> jobs_;
};

struct StreamCase {
  const char* name;
  Pipe::Faults faults;
  size_t clientBytes;  // per stream, client to server
  size_t serverBytes;  // per stream, server to client
};

class QuicStreamTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  velto::test::TestPki pki_;
  bssl::UniquePtr<SSL_CTX> serverCtx_ = makeServerSslCtx(pki_);
  bssl::UniquePtr<SSL_CTX> clientCtx_ = makeClientSslCtx(&pki_);
};

TEST_P(QuicStreamTest, ThreeStreamsCarryEveryByteOnceInOrderBothWays) {
  const StreamCase& c = GetParam();
  TestPeer server(QuicMode::kServer, serverCtx_.get(), 4433);
  TestPeer client(QuicMode::kClient, clientCtx_.get(), 5000);
  Pipe pipe(7);
  pipe.add(server);
  pipe.add(client);
  Writer clientWriter;
  Writer serverWriter;
  clientWriter.attach(client);
  serverWriter.attach(server);
  std::vector<uint64_t> opened;  // ids; streams are freed once closed
  client.onNewConn = [](QuicConnection* conn) {
    for (int i = 0; i < 3; ++i) conn->makeStream();
  };
  client.onNewStream = [&](QuicStream* s) {
    clientWriter.start(s, pattern(c.clientBytes, static_cast<uint32_t>(opened.size())), true);
    opened.push_back(s->id());
  };
  server.onNewStream = [&](QuicStream* s) {
    serverWriter.start(s, pattern(c.serverBytes, 100 + static_cast<uint32_t>(s->id())), true);
  };
  ASSERT_NE(client.connect(server.address()), nullptr);
  pipe.faults = c.faults;

  auto allReceived = [&] {
    if (server.conns().size() != 1 || client.conns().size() != 1) return false;
    for (auto* peer : {&server, &client}) {
      auto& rec = *peer->conns()[0];
      if (rec.byId.size() != 3) return false;
      for (auto& entry : rec.byId) {
        if (!entry.second.eof) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(pipe.runUntil(allReceived, std::chrono::seconds(60))) << c.name;

  // The client opened three streams in order: ids 0, 4, 8.
  ASSERT_EQ(opened.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(opened[i], 4 * i);
  for (size_t i = 0; i < 3; ++i) {
    uint64_t id = 4 * i;
    EXPECT_TRUE(server.conns()[0]->byId[id].received == pattern(c.clientBytes, static_cast<uint32_t>(i)))
        << c.name << " stream " << id;
    EXPECT_TRUE(client.conns()[0]->byId[id].received == pattern(c.serverBytes, 100 + static_cast<uint32_t>(id)))
        << c.name << " stream " << id;
  }
  if (c.faults.drop > 0) {
    EXPECT_GT(pipe.dropped(), 0u);
  }
  // Flow control: 6 MiB of credit per stream, so a larger payload cannot
  // have been taken in one write.
  if (c.clientBytes > (6u << 20)) {
    EXPECT_TRUE(clientWriter.sawPartialWrite);
    EXPECT_LE(clientWriter.largestWrite, 6u << 20);
  }
}

// A server with the given settings and a client, joined by an in-memory pipe.
struct PeerPair {
  explicit PeerPair(const QuicSettings& serverSettings)
      : serverCtx(makeServerSslCtx(pki)),
        clientCtx(makeClientSslCtx(&pki)),
        server(QuicMode::kServer, serverCtx.get(), 4433, serverSettings),
        client(QuicMode::kClient, clientCtx.get(), 5000) {
    pipe.add(server);
    pipe.add(client);
  }

  velto::test::TestPki pki;
  bssl::UniquePtr<SSL_CTX> serverCtx;
  bssl::UniquePtr<SSL_CTX> clientCtx;
  TestPeer server;
  TestPeer client;
  Pipe pipe;
};

TEST(QuicStreamCallsTest, ReadWriteShutdownAndCloseReportAsDocumented) {
  PeerPair pair{QuicSettings()};
  TestPeer& server = pair.server;
  TestPeer& client = pair.client;
  Pipe& pipe = pair.pipe;
  char buf[16];
  client.onNewConn = [](QuicConnection* c) { c->makeStream(); };
  client.onNewStream = [&](QuicStream* s) {
    EXPECT_EQ(s->read(buf, sizeof(buf)), -1);  // nothing yet
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(s->write("hello", 5), 5);
    EXPECT_EQ(s->shutdown(1), 0);
    EXPECT_EQ(s->write("more", 4), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(s->shutdown(3), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(s->connection(), client.conns()[0]->conn);
  };
  // The server answers once it has read the client's end, then closes.
  server.onRead = [&](QuicStream* s) {
    std::string& got = server.conns()[0]->byId[s->id()].received;
    ssize_t n = s->read(buf, sizeof(buf));
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n != 0) return;
    EXPECT_EQ(s->read(buf, sizeof(buf)), 0);  // the end stays the end
    EXPECT_EQ(s->write(got.data(), got.size()), static_cast<ssize_t>(got.size()));
    s->close();
    EXPECT_EQ(s->read(buf, sizeof(buf)), -1);
    EXPECT_EQ(errno, EBADF);
  };
  ASSERT_NE(client.connect(server.address()), nullptr);
  ASSERT_TRUE(pipe.runUntil([&] {
    return !server.conns().empty() && server.conns()[0]->byId[0].closed && client.conns()[0]->byId[0].closed;
  }));
  EXPECT_EQ(server.conns()[0]->byId[0].received, "hello");
  EXPECT_EQ(client.conns()[0]->byId[0].received, "hello");
  EXPECT_TRUE(client.conns()[0]->byId[0].eof);
  EXPECT_EQ(client.conns()[0]->streams[0], nullptr);  // freed after onClose
  EXPECT_FALSE(client.conns()[0]->closed);
}

TEST(QuicStreamCallsTest, EndedStreamsMakeRoomForNewOnesBeyondThePeersLimit) {
  QuicSettings settings;
  settings.initMaxStreamsBidi = 2;
  PeerPair pair{settings};
  TestPeer& server = pair.server;
  TestPeer& client = pair.client;
  Pipe& pipe = pair.pipe;
  // Each stream carries one byte each way and ends.
  client.onNewStream = [](QuicStream* s) {
    s->write("c", 1);
    s->shutdown(1);
  };
  server.onNewStream = [](QuicStream* s) {
    s->write("s", 1);
    s->shutdown(1);
  };
  QuicConnection* conn = client.connect(server.address());
  ASSERT_NE(conn, nullptr);
  constexpr size_t kStreams = 7;
  for (size_t i = 0; i < kStreams; ++i) conn->makeStream();
  auto allEnded = [&] {
    if (server.conns().empty() || client.conns()[0]->byId.size() < kStreams) return false;
    for (auto& entry : client.conns()[0]->byId) {
      if (!entry.second.closed) return false;
    }
    return true;
  };
  ASSERT_TRUE(pipe.runUntil(allEnded));
  for (size_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(client.conns()[0]->byId[4 * i].received, "s") << i;
    EXPECT_EQ(server.conns()[0]->byId[4 * i].received, "c") << i;
  }
}

TEST(QuicStreamCallsTest, PeerStreamsThatTheUserKeepsCountAgainstTheLimit) {
  QuicSettings settings;
  settings.initMaxStreamsBidi = 2;
  PeerPair pair{settings};
  TestPeer& server = pair.server;
  TestPeer& client = pair.client;
  Pipe& pipe = pair.pipe;
  // Both directions end in the transport, but the server's user neither
  // reads its streams to the end nor closes them: they stay its streams.
  client.onNewStream = [](QuicStream* s) { s->shutdown(1); };
  server.onNewStream = [](QuicStream* s) {
    s->wantRead(false);
    s->shutdown(1);
  };
  QuicConnection* conn = client.connect(server.address());
  ASSERT_NE(conn, nullptr);
  for (int i = 0; i < 5; ++i) conn->makeStream();
  ASSERT_TRUE(pipe.runUntil([&] { return client.conns()[0]->byId.size() >= 2; }));
  int passes = 0;
  ASSERT_TRUE(pipe.runUntil([&] { return client.conns()[0]->byId.size() > 2 || ++passes > 8; }));
  EXPECT_EQ(server.conns()[0]->streams.size(), 2u);
  EXPECT_EQ(client.conns()[0]->byId.size(), 2u);
  // Once the user closes them, the peer may open the others.
  for (QuicStream* s : server.conns()[0]->streams) s->close();
  ASSERT_TRUE(pipe.runUntil([&] { return client.conns()[0]->byId.size() == 4; }));
}

TEST(QuicStreamCallsTest, BytesLeftUnreadOnAResetStreamGiveTheirCreditBack) {
  // The first stream fills the whole connection window.
  constexpr size_t kWindow = 64 * 1024;
  QuicSettings settings;
  settings.initMaxData = kWindow;
  PeerPair pair{settings};
  TestPeer& server = pair.server;
  TestPeer& client = pair.client;
  Pipe& pipe = pair.pipe;
  Writer writer;
  writer.attach(client);
  client.onNewStream = [&](QuicStream* s) { writer.start(s, pattern(s->id() == 0 ? kWindow : 1000, 1), s->id() != 0); };
  QuicStream* unread = nullptr;
  server.onNewStream = [&](QuicStream* s) {
    if (s->id() == 0) unread = s;
    s->shutdown(1);
  };
  server.onRead = [&](QuicStream* s) {
    if (s->id() == 0) return;  // never read
    char buf[4096];
    ssize_t n = s->read(buf, sizeof(buf));
    auto& rec = server.conns()[0]->byId[s->id()];
    if (n > 0) rec.received.append(buf, static_cast<size_t>(n));
    if (n == 0) rec.eof = true;
  };
  QuicConnection* conn = client.connect(server.address());
  ASSERT_NE(conn, nullptr);
  conn->makeStream();
  ASSERT_TRUE(pipe.runUntil([&] { return unread != nullptr && StreamImpl::of(unread)->recv_.size() == kWindow; }));
  // The client resets what it sent; the server's stream ends unread.
  ASSERT_EQ(ngtcp2_conn_shutdown_stream_write(ConnectionImpl::of(conn)->conn_, 0, 7), 0);
  client.conns()[0]->streams[0]->flush();
  ASSERT_TRUE(pipe.runUntil([&] { return server.conns()[0]->byId[0].closed; }));
  // A new stream still gets bytes through.
  conn->makeStream();
  ASSERT_TRUE(pipe.runUntil([&] { return server.conns()[0]->byId[4].eof; }, std::chrono::seconds(5)));
  EXPECT_EQ(server.conns()[0]->byId[4].received, pattern(1000, 1));
}

TEST(QuicStreamCallsTest, ReadingGivesBackExactlyTheCreditItConsumed) {
  // A read that gave back less credit than it took would shrink the window
  // for good, and a long-lived stream would stall. Each round the client
  // sends one whole window in small writes; the server reads it in small
  // reads once all of it is there, so the credit comes back in one piece
  // and the client's must then be the whole window again.
  constexpr size_t kWindow = 2048;
  constexpr size_t kRounds = 32;
  constexpr size_t kWriteSize = 300;
  constexpr size_t kReadSize = 16;
  QuicSettings settings;
  settings.initMaxStreamDataBidiRemote = kWindow;
  settings.initMaxData = kWindow;  // the connection's credit as well
  PeerPair pair{settings};
  TestPeer& server = pair.server;
  TestPeer& client = pair.client;
  Pipe& pipe = pair.pipe;
  const std::string payload = pattern(kRounds * kWindow, 5);
  size_t written = 0;
  size_t writeLimit = 0;
  QuicStream* sending = nullptr;
  client.onNewStream = [&](QuicStream* s) { sending = s; };
  client.onWrite = [&](QuicStream* s) {
    ssize_t n = s->write(payload.data() + written, std::min(kWriteSize, writeLimit - written));
    ASSERT_GE(n, 0);
    written += static_cast<size_t>(n);
    if (written == writeLimit) s->wantWrite(false);
  };
  std::string received;
  server.onRead = [&](QuicStream* s) {
    if (StreamImpl::of(s)->recv_.size() < kWindow) return;
    char buf[kReadSize];
    ssize_t n;
    while ((n = s->read(buf, sizeof(buf))) > 0) received.append(buf, static_cast<size_t>(n));
  };
  QuicConnection* conn = client.connect(server.address());
  ASSERT_NE(conn, nullptr);
  conn->makeStream();
  ASSERT_TRUE(pipe.runUntil([&] { return sending != nullptr; }));
  auto credit = [&] { return StreamImpl::of(sending)->writeCredit(); };
  ASSERT_EQ(credit(), kWindow);
  for (size_t round = 1; round <= kRounds; ++round) {
    writeLimit = round * kWindow;
    sending->wantWrite(true);
    // All read, and the server's new limits have reached the client.
    ASSERT_TRUE(pipe.runUntil([&] { return received.size() == writeLimit && credit() > 0; })) << "round " << round;
    ASSERT_EQ(credit(), kWindow) << "round " << round;
  }
  EXPECT_TRUE(received == payload);
}

// A local stop of reading concerns the read side only: what was queued on
// the write side still goes out with its FIN, and no counter of the
// connection is disturbed for the other streams.
struct StopReadingCase {
  const char* name;
  void (*stop)(QuicStream* stream);
};

class QuicStopReadingTest : public ::testing::TestWithParam<StopReadingCase> {};

TEST_P(QuicStopReadingTest, QueuedDataAndFinStillReachThePeer) {
  constexpr size_t kQueued = 100000;
  PeerPair pair{QuicSettings()};
  TestPeer& server = pair.server;
  TestPeer& client = pair.client;
  Writer writer;
  writer.attach(client);
  client.onNewStream = [&](QuicStream* s) {
    if (s->id() == 0) {
      // All of it still unsent in the layer when reading stops.
      ASSERT_EQ(s->write(pattern(kQueued, 1).data(), kQueued), static_cast<ssize_t>(kQueued));
      GetParam().stop(s);
    } else {
      writer.start(s, pattern(kQueued, 2), true);
    }
  };
  QuicConnection* conn = client.connect(server.address());
  ASSERT_NE(conn, nullptr);
  conn->makeStream();
  conn->makeStream();
  ASSERT_TRUE(pair.pipe.runUntil([&] {
    return !server.conns().empty() && server.conns()[0]->byId[0].eof && server.conns()[0]->byId[4].eof;
  }));
  EXPECT_TRUE(server.conns()[0]->byId[0].received == pattern(kQueued, 1));
  EXPECT_TRUE(server.conns()[0]->byId[4].received == pattern(kQueued, 2));
  EXPECT_EQ(ConnectionImpl::of(conn)->unsentTotal_, 0u);

  // A stream opened afterwards still gets its bytes through.
  conn->makeStream();
  ASSERT_TRUE(pair.pipe.runUntil([&] { return server.conns()[0]->byId[8].eof; }));
  EXPECT_TRUE(server.conns()[0]->byId[8].received == pattern(kQueued, 2));
  EXPECT_FALSE(client.conns()[0]->closed);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, QuicStopReadingTest,
    ::testing::Values(StopReadingCase{"ShutdownOfReadingThenWriting",
                                      [](QuicStream* s) {
                                        s->shutdown(0);
                                        s->shutdown(1);
                                      }},
                      StopReadingCase{"Close", [](QuicStream* s) { s->close(); }}),
    [](const ::testing::TestParamInfo<StopReadingCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Paths, QuicStreamTest,
    ::testing::Values(StreamCase{"clean", {}, 200000, 150000},
                      StreamCase{"beyond flow control", {}, 7u << 20, 100},
                      StreamCase{"loss and reordering", {0.05, 0.05, 0.01}, 400000, 300000}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace velto::remote::quic::test
