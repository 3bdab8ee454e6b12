#include "quic/ssl_callbacks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "log.h"
#include "log_capture.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"
#include "text_file.h"

namespace velto::remote {
namespace {

using test::TestPki;

TEST(VerifyCommonName, LeafUuidRules) {
  TestPki pki;
  struct Case {
    test::CommonName commonName;
    const char* handedOver;  // null: refused without calling back
  } cases[] = {
      {std::string("UUID=0a1B-22;"), "0a1B-22"},
      {std::string("device;UUID=ff-01;x"), "ff-01"},
      {std::string("UUID=aa;UUID=bb;"), "aa"},
      {std::string("x UUID=zz; UUID=-;"), "-"},
      {std::string("UUID=UUID=ab;"), "ab"},
      {std::string("UUID=ab UUID=Cd;"), "Cd"},
      {std::string("UUID=ab"), nullptr},
      {std::string("UUID=;"), nullptr},
      {std::string("UUID=12g4;"), nullptr},
      {std::string("UUID=abcd"), nullptr},
      {std::string("UUID=abcd:"), nullptr},
      {std::string("uuid=abcd;"), nullptr},
      {std::string(""), nullptr},
      {std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commonName.value_or("<none>"));
    const test::TestCertificate leaf = pki.issueLeaf(c.commonName);
    for (bool accept : {true, false}) {
      std::vector<std::string> seen;
      const bool result = verifyCommonName(leaf.cert.get(), 0, [&](const std::string& uuid) {
        seen.push_back(uuid);
        return accept;
      });
      if (!c.handedOver) {
        EXPECT_FALSE(result);
        EXPECT_TRUE(seen.empty());
        continue;
      }
      EXPECT_EQ(result, accept);
      EXPECT_EQ(seen, std::vector<std::string>{c.handedOver});
    }
  }
}

TEST(VerifyCommonName, OnlyTheLeafIsJudged) {
  TestPki pki;
  bool called = false;
  const auto refuse = [&](const std::string&) { return called = true, false; };
  for (X509* ca : {pki.root().cert.get(), pki.intermediate().cert.get()}) {
    for (int depth : {1, 2}) EXPECT_TRUE(verifyCommonName(ca, depth, refuse));
  }
  EXPECT_FALSE(called);
}

test::ChildResult keyLogInChild(const std::string& path, const std::function<void()>& body) {
  test::ChildOptions options;
  options.setEnv = {{"VX_SSL_KEYS_PATH", path}};
  return test::runInChild(options, body);
}

TEST(KeyLog, EmptyOrUnsetPathLogsNothingToAFile) {
  test::ScopedTmpDir dir;
  for (bool set : {false, true}) {
    test::ChildOptions options;
    if (set) {
      options.setEnv = {{"VX_SSL_KEYS_PATH", ""}};
    } else {
      options.unsetEnv = {"VX_SSL_KEYS_PATH"};
    }
    const auto child = test::runInChild(options, [&] {
      ::chdir(dir.path().string().c_str());
      sslCbKeylogLogLine(nullptr, "CLIENT_RANDOM aa bb");
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_NE(child.stderrText.find("TRACE [VeltoRemoteTransport] sslCbKeylogLogLine("), std::string::npos);
    EXPECT_NE(child.stderrText.find("): SSL key path was not provided. SSL keys will not be logged."), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path().string()));
  }
}

TEST(KeyLog, FirstLineTruncatesLaterLinesAppendAndTheFileIsPrivate) {
  test::ScopedTmpDir dir;
  const std::string path = (dir.path() / "keys.log").string();
  const auto child = keyLogInChild(path, [] {
    ::umask(0);  // the mode must come from the code, not from the umask
    sslCbKeylogLogLine(nullptr, "first");
    sslCbKeylogLogLine(nullptr, "second");
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(test::readTextFile(path), "first\nsecond\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(child.stderrText.find("): SSL keys will be logged to: " + path), std::string::npos);

  // A later process truncates again.
  keyLogInChild(path, [] { sslCbKeylogLogLine(nullptr, "third"); });
  EXPECT_EQ(test::readTextFile(path), "third\n");
}

TEST(KeyLog, OnlyTheFirstAttemptTruncatesEvenWhenItsOpenFails) {
  test::ScopedTmpDir dir;
  const std::string path = (dir.path() / "keys.log").string();
  std::ofstream(path) << "kept\n";
  const std::string unreachable = (dir.path() / "missing/keys.log").string();
  const auto child = keyLogInChild(unreachable, [&] {
    sslCbKeylogLogLine(nullptr, "lost");
    ::setenv("VX_SSL_KEYS_PATH", path.c_str(), 1);
    sslCbKeylogLogLine(nullptr, "appended");
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_NE(child.stderrText.find("ERROR [VeltoRemoteTransport] Failed to open keylog file: " + unreachable + "! SSL keys will not be logged.\n"), std::string::npos);
  EXPECT_EQ(test::readTextFile(path), "kept\nappended\n");
}

// The secrets must not leak into a child process: the descriptor is looked at
// while the line is being written into a FIFO that nobody drains yet.
TEST(KeyLog, DescriptorIsClosedOnExec) {
  test::ScopedTmpDir dir;
  const std::string fifo = (dir.path() / "keys.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto child = keyLogInChild(fifo, [&] {
    std::string flags;
    std::thread reader([&] {
      const int readFd = ::open(fifo.c_str(), O_RDONLY);
      // The first byte proves the writer's descriptor exists; the rest of
      // the line keeps it open.
      char buffer[65536];
      if (::read(readFd, buffer, 1) != 1) return;
      for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const int fd = std::stoi(entry.path().filename().string());
        if (fd == readFd || std::filesystem::read_symlink(entry.path(), error) != fifo) continue;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        for (std::string key, value; info >> key >> value;) {
          if (key == "flags:") flags = value;
        }
      }
      while (::read(readFd, buffer, sizeof buffer) > 0) {
      }
      ::close(readFd);
    });
    // Larger than a pipe's capacity, so the writer stays open until the reader drains.
    const std::string line(256 * 1024, 'k');
    sslCbKeylogLogLine(nullptr, line.c_str());
    reader.join();
    std::fprintf(stderr, "flags=%s\n", flags.c_str());
    const bool cloexec = !flags.empty() && (std::stoul(flags, nullptr, 8) & O_CLOEXEC);
    std::exit(cloexec ? 0 : 3);
  });
  EXPECT_EQ(child.exitCode, 0) << child.stderrText.substr(child.stderrText.rfind("flags="));
}

}  // namespace
}  // namespace velto::remote
