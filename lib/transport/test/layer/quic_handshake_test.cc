/*
 * Checks QUIC handshakes between a client and a server peer that a Pipe joins inside one process.
 * The tests prepare a client context and hand it to the fixture's handshakeAndEcho(), which builds
 * fresh peers, completes the handshake and exchanges one stream. Around that they vary certificate
 * verification, log level and cipher. The TLS and log callbacks report through file globals, so
 * these must be set up before the handshake they observe.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "quic/layer/quic_log.h"
#include "quic_test_peer.h"

extern char** environ;

namespace velto::remote::quic::test {
namespace {

uint16_t gServerCipher = 0;

void recordCipher(const SSL* ssl, int where, int /*ret*/) {
  // The where argument is a bit mask, hence the test with &. The value kept is the cipher's
  // two-byte TLS number.
  if (where & SSL_CB_HANDSHAKE_DONE) gServerCipher = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
}

class QuicHandshakeTest : public ::testing::Test {
 protected:
  // Handshake, then one stream's bytes both ways.
  void handshakeAndEcho(SSL_CTX* clientCtx) {
    TestPeer server(QuicMode::kServer, serverCtx_.get(), 4433);
    TestPeer client(QuicMode::kClient, clientCtx, 5000);
    Pipe pipe;
    pipe.add(server);
    pipe.add(client);
    QuicConnection* conn = client.connect(server.address());
    ASSERT_NE(conn, nullptr);
    // The client's connection is announced at once, the server's after
    // the handshake.
    ASSERT_EQ(client.conns().size(), 1u);
    EXPECT_EQ(server.conns().size(), 0u);
    // Wait for both ends, since one side can finish before the other.
    ASSERT_TRUE(pipe.runUntil([&] { return server.conns().size() == 1 && conn->handshakeCompleted(); }));
    client.onNewStream = [](QuicStream* s) {
      s->write("ping", 4);
      // Ends only the writing direction: the peer sees eof, while its answer can still arrive.
      s->shutdown(1);
    };
    server.onNewStream = [](QuicStream* s) {
      s->write("pong", 4);
      s->shutdown(1);
    };
    conn->makeStream();
    ASSERT_TRUE(pipe.runUntil([&] { return client.conns()[0]->byId[0].eof && server.conns()[0]->byId[0].eof; }));
    EXPECT_EQ(server.conns()[0]->byId[0].received, "ping");
    EXPECT_EQ(client.conns()[0]->byId[0].received, "pong");
    EXPECT_FALSE(client.conns()[0]->closed);
    EXPECT_FALSE(server.conns()[0]->closed);
  }

  velto::test::TestPki pki_;
  // Initialized from pki_, so it must stay declared after it.
  bssl::UniquePtr<SSL_CTX> serverCtx_ = makeServerSslCtx(pki_);
};

TEST_F(QuicHandshakeTest, CompletesWithAndWithoutServerVerification) {
  for (bool verify : {true, false}) {
    SCOPED_TRACE(verify ? "verified" : "not verified");
    bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(verify ? &pki_ : nullptr);
    handshakeAndEcho(clientCtx.get());
  }
}

std::vector<std::string>* gLogLines = nullptr;

int collectLine(void* /*ctx*/, const char* buf, size_t len) {
  gLogLines->emplace_back(buf, len);
  return 0;
}

TEST_F(QuicHandshakeTest, ForwardsTheProtocolTraceOnlyAtDebugLevel) {
  std::vector<std::string> lines;
  gLogLines = &lines;
  quicLoggerInit(collectLine, nullptr);
  bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(&pki_);
  ASSERT_EQ(quicSetLogLevel("warn"), 0);
  handshakeAndEcho(clientCtx.get());
  // The message is evaluated only on failure, when lines does have a front().
  EXPECT_TRUE(lines.empty()) << lines.front();
  ASSERT_EQ(quicSetLogLevel("debug"), 0);
  handshakeAndEcho(clientCtx.get());
  // Unhook the callback before gLogLines is cleared, since collectLine dereferences it without a
  // check.
  quicLoggerInit(nullptr, nullptr);
  quicSetLogLevel("error");
  gLogLines = nullptr;
  size_t packetLines = 0;
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" [DEBUG] "), std::string::npos) << line;
    if (line.find("pkt tx") != std::string::npos) ++packetLines;
  }
  // Without this, the loop above would also pass on an empty trace.
  EXPECT_GT(packetLines, 0u);
}

// A machine without AES instructions negotiates ChaCha20-Poly1305. The CPU
// features are read when BoringSSL loads, so this runs in a fresh process
// of this test binary with AES-NI hidden.
TEST_F(QuicHandshakeTest, ChaCha20Poly1305WhenAesIsSlow) {
  // The variable separates two roles: unset, the test spawns itself; set, it is the child, which
  // does the handshake and returns before it could spawn again.
  if (const char* expected = getenv("QUIC_LAYER_TEST_CIPHER")) {
    SSL_CTX_set_info_callback(serverCtx_.get(), recordCipher);
    bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(&pki_);
    handshakeAndEcho(clientCtx.get());
    // Base 16 turns "1303" into 0x1303, the form recordCipher stores.
    EXPECT_EQ(gServerCipher, std::stoi(expected, nullptr, 16));
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("OPENSSL_ia32cap=~0x200000000000000");
  env.emplace_back("QUIC_LAYER_TEST_CIPHER=1303");
  std::vector<char*> envp;
  // Take the pointers only once env is complete: a growing vector moves its strings and would
  // leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=QuicHandshakeTest.ChaCha20Poly1305WhenAesIsSlow";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's output above says why";
}

}  // namespace
}  // namespace velto::remote::quic::test
