/*
 * Exercises two TLS callbacks: the check that takes a UUID out of a leaf certificate's common
 * name, and the writer that puts TLS secrets into the file named by VX_SSL_KEYS_PATH. The UUID
 * tests call their function directly in this process. The key log tests run theirs in a child
 * process, because the path comes from the environment and the writer remembers for the life of a
 * process that it has already tried to truncate. The parent then judges the exit code, the child's
 * stderr and what is left on disk.
 */
#include "quic/ssl_callbacks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "child_process.h"
#include "file_closer.h"
#include "file_probes.h"
#include "log.h"
#include "log_capture.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"
#include "text_file.h"

namespace velto::remote {
namespace {

using test::TestPki;

// The table pins the accepted form: "UUID=" in upper case, at least one hex digit or hyphen, then
// a semicolon. The first stretch that fits as a whole wins, so "x UUID=zz; UUID=-;" passes over
// "zz" and hands over "-", and "UUID=ab UUID=Cd;" gives "Cd" because "ab" is followed by a space.
// Letter case is kept.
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
    // Both answers are tried because the callback's verdict must become the result, while a
    // malformed name must fail whatever the callback would have said.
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
      // Exactly one call is expected even when the answer is no: for "UUID=aa;UUID=bb;" a refused
      // "aa" does not lead to a second try with "bb".
      EXPECT_EQ(seen, std::vector<std::string>{c.handedOver});
    }
  }
}

TEST(VerifyCommonName, OnlyTheLeafIsJudged) {
  TestPki pki;
  bool called = false;
  // The comma expression notes the call and then yields false, so judging a CA certificate would
  // show up both in the result and in the flag.
  const auto refuse = [&](const std::string&) { return called = true, false; };
  for (X509* ca : {pki.root().cert.get(), pki.intermediate().cert.get()}) {
    for (int depth : {1, 2}) EXPECT_TRUE(verifyCommonName(ca, depth, refuse));
  }
  EXPECT_FALSE(called);
}

// Starts a new process for each body, so the truncate-once state begins afresh and the parent's
// environment stays as it is.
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
    // The child moves into the empty directory first, so that a file opened by mistake under a
    // relative name would land there and break the is_empty check below.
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
    // The path is read again on each call, so this line reaches the existing file. The failed open
    // above has used up the one truncation, which is why "kept" survives in front of "appended".
    sslCbKeylogLogLine(nullptr, "appended");
  });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_NE(child.stderrText.find("ERROR [VeltoRemoteTransport] Failed to open keylog file: " + unreachable + "! SSL keys will not be logged.\n"), std::string::npos);
  EXPECT_EQ(test::readTextFile(path), "kept\nappended\n");
}

// The secrets must not leak into a child process: the descriptor is looked
// at from a log sink while the line that follows the open is being logged.
TEST(KeyLog, DescriptorIsClosedOnExec) {
  test::ScopedTmpDir dir;
  const std::string path = (dir.path() / "keys.log").string();
  test::ChildOptions options;
  options.setEnv = {{"VX_SSL_KEYS_PATH", path}, {"VELTOREMOTE_LOG", "debug"}};
  // Static, because a lambda without captures can still reach such variables, and the sink has to
  // be a plain function.
  static std::optional<int> flags;
  static std::string watched;
  watched = path;
  const auto child = test::runInChild(options, [] {
    log_set_sink(
        [](const char*, int, const char*, int, const char* format, va_list, void*) {
          // The sink gets the unexpanded format, so only the fixed part of the message can be
          // matched, not the path.
          if (std::strstr(format, "SSL keys will be logged to")) flags = test::openFlagsOf(watched);
        },
        nullptr);
    sslCbKeylogLogLine(nullptr, "CLIENT_RANDOM aa bb");
    // The exit code carries the finding to the parent: 2 means no flags were recorded, 3 that
    // O_CLOEXEC is missing, 0 that it is set.
    std::exit(!flags ? 2 : (*flags & O_CLOEXEC) ? 0 : 3);
  });
  EXPECT_EQ(child.exitCode, 0) << child.stderrText;
}

// The mode given to open() counts only for a file it creates, so a file that already stands there
// with 0644 has to be tightened separately.
TEST(KeyLog, AnExistingFileOfThisUserIsMadePrivate) {
  test::ScopedTmpDir dir;
  const std::string path = (dir.path() / "keys.log").string();
  std::ofstream(path) << "stale\n";
  ::chmod(path.c_str(), 0644);
  const auto child = keyLogInChild(path, [] { sslCbKeylogLogLine(nullptr, "first"); });
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(test::readTextFile(path), "first\n");
  EXPECT_EQ(test::permissionsOf(path), 0600u);
}

// Whatever else stands under the name, possibly put there by another user,
// is refused and left as it was, by the truncating first line and by later
// appending ones alike.
TEST(KeyLog, OnlyARegularFileOfThisUserIsWritten) {
  test::ScopedTmpDir dir;
  const std::string victim = (dir.path() / "victim").string();
  // Lives outside the lambda that opens it, so the FIFO still has its reader while the child runs.
  UniqueFd fifoReader;
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> plant;
    std::string untouched;  // empty: the planted name itself
  } cases[] = {
      {"link", [&](const std::string& p) { return ::symlink(victim.c_str(), p.c_str()) == 0; }, victim},
      {"hard link", [&](const std::string& p) { return ::link(victim.c_str(), p.c_str()) == 0; }, victim},
      {"another user's file",
       [](const std::string& p) {
         std::ofstream(p) << "precious";
         return test::giveToAnotherUser(p);
       },
       ""},
      // With a reader, so that an open for writing would not wait.
      {"FIFO",
       [&](const std::string& p) {
         if (::mkfifo(p.c_str(), 0666) != 0) return false;
         fifoReader.reset(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         return static_cast<bool>(fifoReader);
       },
       ""},
  };
  std::string skipped;
  int planted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so damage done in one cannot show up in the next.
    std::ofstream(victim) << "precious";
    ::chmod(victim.c_str(), 0644);
    // The counter grows even when planting fails, so no case meets a name left by an earlier one.
    const std::string path = (dir.path() / ("keys" + std::to_string(planted++))).string();
    if (!c.plant(path)) {
      skipped = "cannot give a file to another user here (the tests run as root in CI)";
      continue;
    }
    const auto child = keyLogInChild(path, [] {
      sslCbKeylogLogLine(nullptr, "first");
      sslCbKeylogLogLine(nullptr, "second");
    });
    EXPECT_EQ(child.exitCode, 0);
    const std::string refused = "ERROR [VeltoRemoteTransport] Failed to open keylog file: " + path + "! SSL keys will not be logged.\n";
    const size_t first = child.stderrText.find(refused);
    EXPECT_NE(first, std::string::npos) << child.stderrText;
    // Searching on from just past the first hit proves that the second call was refused too.
    EXPECT_NE(child.stderrText.find(refused, first + 1), std::string::npos) << child.stderrText;
    EXPECT_EQ(child.stderrText.find("SSL keys will be logged to"), std::string::npos);
    const std::string untouched = c.untouched.empty() ? path : c.untouched;
    // A FIFO keeps no text to compare, and opening it for reading could wait for a writer.
    if (c.name != std::string("FIFO")) {
      EXPECT_EQ(test::readTextFile(untouched), "precious");
      EXPECT_EQ(test::permissionsOf(victim), 0644u);
    }
  }
  // Skipping only after the loop lets the cases that could be planted run first.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace velto::remote
