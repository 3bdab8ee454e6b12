// The layer against an independent QUIC stack: Debian's gtlsserver and
// gtlsclient (ngtcp2 with GnuTLS, speaking HTTP/3).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "quic/layer/quic_endpoint_impl.h"
#include "quic_udp_driver.h"

extern char** environ;

namespace velto::remote::quic::test {
namespace {

const char* findProgram(const char* name) {
  // Static, so the returned pointer stays valid after the return; the next call overwrites it.
  static std::string found;
  for (const char* dir : {"/usr/sbin/", "/usr/bin/"}) {
    found = std::string(dir) + name;
    if (access(found.c_str(), X_OK) == 0) return found.c_str();
  }
  return nullptr;
}

// Owns one gtlsserver process and the thread that empties its output pipe. The constructor blocks
// until the server's first line of output, and the destructor stops and reaps the process. When
// the pipe or the spawn fails, pid_ stays at -1 and running() is false.
class Gtlsserver {
 public:
  Gtlsserver(const char* binary, uint16_t port, const velto::test::CertificateFiles& files, const std::string& dir,
             bool retry) {
    int pipeFds[2];
    // Close-on-exec keeps the original pipe ends out of the server. The copies that dup2 makes on
    // stdout and stderr do not inherit the flag, so they stay open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::string portText = std::to_string(port);
    std::string docroot = "--htdocs=" + dir;
    // -V: validate the client's address with a Retry first.
    const char* argv[] = {binary, "-q", docroot.c_str(), retry ? "-V" : "-q", "127.0.0.1", portText.c_str(),
                          files.keyPath.c_str(), files.certPath.c_str(), nullptr};
    if (posix_spawn(&pid_, binary, &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or reads would never report end of file after the server
    // exits.
    close(pipeFds[1]);
    if (pid_ <= 0) {
      close(pipeFds[0]);
      return;
    }
    // The server announces its document root once it has started.
    char c;
    // Reads one byte at a time so that the wait stops exactly at the newline. End of file ends the
    // loop too, so a server that exits early does not hang the test.
    while (read(pipeFds[0], &c, 1) == 1 && c != '\n') {
    }
    // Keep reading its output, or it blocks on a full pipe.
    drain_ = std::thread([fd = pipeFds[0]] {
      char buf[4096];
      while (read(fd, buf, sizeof(buf)) > 0) {
      }
      close(fd);
    });
  }
  ~Gtlsserver() {
    if (pid_ <= 0) return;
    // The order matters: the drain thread ends only at end of file, which comes when the server
    // has exited and its pipe ends are closed, so join() goes last.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    drain_.join();
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::thread drain_;
};

class QuicInteropRetryTest : public ::testing::TestWithParam<bool> {};

TEST_P(QuicInteropRetryTest, HandshakeWithGtlsserver) {
  const char* binary = findProgram("gtlsserver");
  // Skips before the temporary directory is made, so nothing is left to clean up.
  if (binary == nullptr) GTEST_SKIP() << "gtlsserver (package ngtcp2-server) is not installed";
  char dirTemplate[] = "/tmp/quic_interop_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  velto::test::TestPki pki;
  velto::test::CertificateFiles files = pki.issueLeaf(std::string("localhost")).writeFiles(dir, "server");

  uint16_t port = freeUdpPort();
  Gtlsserver server(binary, port, files, dir, GetParam());
  ASSERT_TRUE(server.running());

  bssl::UniquePtr<SSL_CTX> clientCtx = makeClientSslCtx(&pki);
  QuicSettings settings;
  settings.alpn = "h3";
  settings.initMaxStreamsUni = 3;  // HTTP/3's control and QPACK streams
  TestPeer client(QuicMode::kClient, clientCtx.get(), 0, settings);
  UdpDriver driver(client);
  ASSERT_TRUE(driver.ok());
  sockaddr_in serverAddress = loopback(port);
  QuicConnection* conn = client.connect(reinterpret_cast<const sockaddr*>(&serverAddress));
  ASSERT_NE(conn, nullptr);
  // A close also ends the wait, so a failed handshake is reported at once with its close frames
  // and not after 15 seconds.
  ASSERT_TRUE(driver.runUntil([&] { return client.conns()[0]->closed || conn->handshakeCompleted(); },
                              std::chrono::seconds(15)));
  ASSERT_FALSE(client.conns()[0]->closed) << [&] {
    std::string frames;
    for (const auto& f : client.conns()[0]->closeFrames) frames += std::to_string(f.code) + " " + f.reason + "; ";
    return frames;
  }();
  EXPECT_TRUE(conn->handshakeCompleted());
  EXPECT_GT(conn->congestionWindow(), 0u);

  conn->close();
  EXPECT_TRUE(driver.runUntil([&] { return client.conns()[0]->closed; }));
  // Both files go first, since rmdir removes only an empty directory.
  unlink(files.certPath.c_str());
  unlink(files.keyPath.c_str());
  rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Gtlsserver, QuicInteropRetryTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the cases, for example
                           // Gtlsserver/QuicInteropRetryTest.HandshakeWithGtlsserver/AfterRetry
                           // for true.
                           return std::string(info.param ? "AfterRetry" : "Direct");
                         });

// Runs gtlsclient with `options` against `server` (speaking "h3") until the
// server has the client's request or `limit` passes; ends both. Returns
// whether the request came.
bool requestFromGtlsclient(const char* binary, TestPeer& server, UdpDriver& driver,
                           const std::vector<std::string>& options, std::chrono::seconds limit) {
  const std::string port = std::to_string(ntohs(reinterpret_cast<const sockaddr_in*>(driver.address())->sin_port));
  const std::string url = "https://127.0.0.1:" + port + "/";
  std::vector<const char*> argv{binary, "-q"};
  for (const std::string& option : options) argv.push_back(option.c_str());
  for (const char* arg : {"--timeout=5s", "127.0.0.1", port.c_str(), url.c_str()}) argv.push_back(arg);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, binary, &actions, nullptr, const_cast<char**>(argv.data()), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return false;
  const bool gotRequest = driver.runUntil(
      [&] { return !server.conns().empty() && !server.conns()[0]->byId[0].received.empty(); }, limit);
  if (!server.conns().empty() && server.conns()[0]->conn != nullptr) {
    server.conns()[0]->conn->abort(1, 0x100, "done");
    driver.runUntil([&] { return server.conns()[0]->closed; }, std::chrono::seconds(2));
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return gotRequest;
}

// A layer server that speaks "h3" on loopback, for gtlsclient.
class QuicInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary = findProgram("gtlsclient");
    if (binary == nullptr) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) is not installed";
    ASSERT_TRUE(driver.ok());
  }
  static QuicSettings h3Settings() {
    QuicSettings settings;
    settings.initMaxStreamsUni = 3;
    return settings;
  }

  const char* binary = nullptr;
  velto::test::TestPki pki;
  bssl::UniquePtr<SSL_CTX> serverCtx = makeServerSslCtx(pki, "h3");
  TestPeer server{QuicMode::kServer, serverCtx.get(), 0, h3Settings()};
  UdpDriver driver{server};
};

TEST_F(QuicInteropTest, ServerFollowsAKeyUpdateOfGtlsclient) {
  // The client updates its keys right after the handshake and sends its
  // request well after that, so the request arrives under the new keys.
  ASSERT_TRUE(requestFromGtlsclient(binary, server, driver, {"--key-update=1ms", "--delay-stream=300ms"},
                                    std::chrono::seconds(15)));
  // An HTTP/3 HEADERS frame (type 0x01) opens the request stream.
  EXPECT_EQ(server.conns()[0]->byId[0].received[0], 0x01);
}

// The server's Retry, token and transport parameters after it, as another
// stack judges them: gtlsclient reaches a server under pressure.
TEST_F(QuicInteropTest, GtlsclientFollowsTheRetryOfAServerUnderPressure) {
  // Half-open handshakes that take every slot, and one more, from ports of
  // 127.0.0.2 that never answer.
  bssl::UniquePtr<SSL_CTX> floodCtx = makeClientSslCtx(nullptr);
  const std::vector<std::vector<uint8_t>> flood =
      firstInitials(floodCtx.get(), EndpointImpl::kMaxServerConnections + 1);
  sockaddr_in from = loopback(0);
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  for (size_t i = 0; i < flood.size(); ++i) {
    from.sin_port = htons(static_cast<uint16_t>(20000 + i));
    server.endpoint().packetIn(flood[i].data(), flood[i].size(), driver.address(),
                               reinterpret_cast<const sockaddr*>(&from), &server, 0);
  }
  ASSERT_TRUE(static_cast<EndpointImpl&>(server.endpoint()).answeringWithRetry());
  bool validated = false;
  server.onNewConn = [&](QuicConnection* conn) { validated = ConnectionImpl::of(conn)->validated_; };
  ASSERT_TRUE(requestFromGtlsclient(binary, server, driver, {}, std::chrono::seconds(15)));
  EXPECT_EQ(server.conns()[0]->byId[0].received[0], 0x01);
  EXPECT_TRUE(validated) << "the client got in without a Retry";
}

}  // namespace
}  // namespace velto::remote::quic::test
