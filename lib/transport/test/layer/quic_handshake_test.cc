#include <gtest/gtest.h>

#include "quic_test_peer.h"

namespace velto::remote::quic::test {
namespace {

class QuicHandshakeTest : public ::testing::Test {
 protected:
  velto::test::TestPki pki_;
  bssl::UniquePtr<SSL_CTX> serverCtx_ = makeServerSslCtx(pki_);
};

TEST_F(QuicHandshakeTest, CompletesWithAndWithoutServerVerification) {
  for (bool verify : {true, false}) {
    bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(verify ? &pki_ : nullptr);
    TestPeer server(QuicMode::kServer, serverCtx_.get(), 4433);
    TestPeer client(QuicMode::kClient, clientCtx.get(), 5000);
    Pipe pipe;
    pipe.add(server);
    pipe.add(client);
    QuicConnection* conn = client.connect(server.address());
    ASSERT_NE(conn, nullptr);
    // The client's connection is announced at once, the server's after
    // the handshake.
    ASSERT_EQ(client.conns().size(), 1u);
    EXPECT_EQ(server.conns().size(), 0u);
    ASSERT_TRUE(pipe.runUntil([&] { return server.conns().size() == 1 && conn->handshakeCompleted(); }))
        << "verify=" << verify;
    SSL* ssl = nullptr;
    (void)ssl;
    EXPECT_FALSE(client.conns()[0]->closed);
    EXPECT_FALSE(server.conns()[0]->closed);
  }
}

}  // namespace
}  // namespace velto::remote::quic::test
