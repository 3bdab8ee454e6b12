/*
 * Checks which kind of metrics object the factory hands back for an output directory, and what it
 * leaves on disk and in the log. Client tests pass the directory as an argument, while host tests
 * steer it through TMPDIR, which must therefore be set before the factory is called. Three
 * outcomes are told apart: a recording object, a no-op object when there is no path to use, and a
 * null pointer when the path is known but the file cannot be opened. Scratch directories are
 * declared before the metrics objects, so the reverse order of destruction ends the metrics before
 * their directory is removed.
 */
#include "metrics_factory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "file_probes.h"
#include "log.h"
#include "log_capture.h"
#include "metrics_files.h"
#include "null_metrics.h"
#include "proto_client_metrics.h"
#include "proto_host_metrics.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;

// A missing path is not treated as a failed open: the caller gets a usable object that records
// nothing, plus one error in the log.
TEST(MetricsFactory, AnEmptyClientDirectoryGivesNoOpMetrics) {
  test::LogCapture logs;
  auto metrics = MetricsFactory::createClientMetrics("");
  ASSERT_NE(metrics, nullptr);
  EXPECT_NE(dynamic_cast<NullClientMetrics*>(metrics.get()), nullptr);
  EXPECT_EQ(metrics->getStorageInterface(), nullptr);
  // Exactly one line, so the "Metrics output path" message must not appear either.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, kLogError);
  EXPECT_EQ(logs.lines()[0].tag, kTagMetrics);
  // With a start position of 0, rfind can match only at the beginning, so a result of 0 means the
  // text has this prefix.
  EXPECT_EQ(logs.lines()[0].text.rfind("createClientMetrics(", 0), 0u);
  EXPECT_TRUE(logs.contains("): Metrics won't be registered - no output path provided."));
}

TEST(MetricsFactory, ClientMetricsRecordIntoTheGivenDirectory) {
  test::ScratchDirectory scratch;
  test::LogCapture logs;
  const fs::path directory = scratch.path() / "a" / "b";
  fs::create_directories(directory);
  // Number 3 lies within the rotation range of 1 to 6, so this looks like a leftover of an earlier
  // run that has to be deleted.
  std::ofstream(directory / "client_metrics.dat.3") << "stale";
  std::ofstream(directory / "client_metrics.dat") << "stale";

  auto metrics = MetricsFactory::createClientMetrics(directory.string());
  ASSERT_NE(metrics, nullptr);
  EXPECT_NE(dynamic_cast<ProtoClientMetrics*>(metrics.get()), nullptr);
  EXPECT_NE(metrics->getStorageInterface(), nullptr);
  EXPECT_TRUE(logs.contains(kLogInfo, "Metrics output path: " + directory.string()));
  EXPECT_FALSE(fs::exists(directory / "client_metrics.dat.3"));
  // A gzip member is complete only once its file has been closed, so the metrics object has to go
  // before the file is read.
  metrics.reset();
  const test::RecordFile read = test::readRecordFile(directory / "client_metrics.dat");
  EXPECT_TRUE(read.opened);
  EXPECT_TRUE(read.complete);
  EXPECT_TRUE(read.records.empty());
}

TEST(MetricsFactory, AClientFileThatCannotBeOpenedGivesNothing) {
  test::ScratchDirectory scratch;
  test::LogCapture logs;
  std::ofstream(scratch.path() / "file") << "x";
  // The parent is a regular file, so creating "sub" fails even for root, which a directory without
  // write permission would not ensure.
  auto metrics = MetricsFactory::createClientMetrics((scratch.path() / "file" / "sub").string());
  // Null here, unlike the no-op object for an empty path, so callers have to check the result.
  EXPECT_EQ(metrics, nullptr);
  EXPECT_TRUE(logs.contains(kLogError, "Unable to create metrics directory: "));
  EXPECT_TRUE(logs.contains(kLogError, "createClientMetrics("));
  EXPECT_TRUE(logs.contains(kLogError, "): Failed to open metrics file."));
}

TEST(MetricsFactory, HostMetricsRecordBelowTheTemporaryDirectory) {
  test::ScratchDirectory scratch;
  test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  test::LogCapture logs;
  const fs::path expected = scratch.path() / "brightfen" / "remote_render" / "metrics";
  EXPECT_EQ(readMetricsOutputPath(), expected.string());
  // Reading the path only computes it; the directories appear when the metrics are created.
  EXPECT_FALSE(fs::exists(expected));

  auto metrics = MetricsFactory::createHostMetrics();
  ASSERT_NE(metrics, nullptr);
  EXPECT_NE(dynamic_cast<ProtoHostMetrics*>(metrics.get()), nullptr);
  EXPECT_TRUE(fs::exists(expected / "host_metrics.dat"));
  EXPECT_TRUE(logs.contains(kLogInfo, "Metrics output path: " + expected.string()));
}

TEST(MetricsFactory, HostMetricsWithoutATemporaryDirectoryRecordNothing) {
  test::ScratchDirectory scratch;
  std::ofstream(scratch.path() / "file") << "x";
  // One path does not exist and the other exists but is no directory; both must count as having no
  // temporary directory.
  for (const fs::path& tmp : {scratch.path() / "missing", scratch.path() / "file"}) {
    SCOPED_TRACE(tmp.string());
    test::ScopedEnv tmpdir("TMPDIR", tmp.string());
    test::LogCapture logs;
    auto metrics = MetricsFactory::createHostMetrics();
    ASSERT_NE(metrics, nullptr);
    EXPECT_NE(dynamic_cast<NullHostMetrics*>(metrics.get()), nullptr);
    // Two errors are expected in each run: one from reading the path, then one from the factory
    // that got no path.
    EXPECT_TRUE(logs.contains(kLogError, "readMetricsOutputPath("));
    EXPECT_TRUE(logs.contains(kLogError, "): Error while reading temporary directory location: ("));
    EXPECT_TRUE(logs.contains(kLogError, "createHostMetrics("));
    EXPECT_TRUE(logs.contains(kLogError, "): Metrics won't be registered - no output path provided."));
  }
}

TEST(MetricsFactory, HostMetricsDirectoriesAreMadeOwnerOnlyAndTheFilePrivate) {
  test::ScratchDirectory scratch;
  test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
  // With the mask cleared, the modes on disk are the ones the code asked for. A mask of 077 would
  // turn 0777 into 0700 and hide a wrong mode. The mask belongs to the whole process, so it is
  // restored before the first assertion can leave the test.
  const mode_t savedUmask = ::umask(0);
  auto metrics = MetricsFactory::createHostMetrics();
  ::umask(savedUmask);
  // A dynamic_cast of a null pointer gives null, so this also covers a factory that returned
  // nothing.
  ASSERT_NE(dynamic_cast<ProtoHostMetrics*>(metrics.get()), nullptr);
  const fs::path brightfen = scratch.path() / "brightfen";
  for (const fs::path& made : {brightfen, brightfen / "remote_render", brightfen / "remote_render" / "metrics"}) {
    EXPECT_EQ(test::permissionsOf(made), 0700u) << made;
  }
  const fs::path file = brightfen / "remote_render" / "metrics" / "host_metrics.dat";
  EXPECT_EQ(test::permissionsOf(file), 0600u);
  // The metrics object is still alive here, so its file is open and its flags can be looked up.
  // Close-on-exec keeps the descriptor out of programs started with exec.
  const std::optional<int> flags = test::openFlagsOf(file);
  ASSERT_TRUE(flags);
  EXPECT_TRUE(*flags & O_CLOEXEC);
}

// Another local user may have made any directory on the way below the
// temporary directory before the host started.
TEST(MetricsFactory, HostMetricsRefuseADirectoryThatIsNotThisUsersOwn) {
  // `plant` prepares the unwanted entry at `spot` and returns false if this environment does not
  // allow it. `victim` matters only to the link case, as its target; `reason` is the text expected
  // at the end of the logged error.
  struct Case {
    const char* name;
    std::function<bool(const fs::path& spot, const fs::path& victim)> plant;
    const char* reason;
  } cases[] = {
      {"link", [](const fs::path& spot, const fs::path& victim) { fs::create_symlink(victim, spot); return true; },
       "Symbolic link refused"},
      {"another user's",
       [](const fs::path& spot, const fs::path&) {
         fs::create_directory(spot);
         return test::giveToAnotherUser(spot);
       },
       "Owned by another user"},
      {"group-writable",
       [](const fs::path& spot, const fs::path&) {
         fs::create_directory(spot);
         // The mode is set by chmod because the umask does not affect it; a plain creation under
         // umask 022 would give 0755, without group write.
         return ::chmod(spot.c_str(), 0775) == 0;
       },
       "Writable by group or others"},
  };
  std::string skipped;
  for (const Case& c : cases) {
    // Three conditions at three depths make nine runs, each in a scratch directory of its own.
    for (const char* level : {"brightfen", "brightfen/remote_render", "brightfen/remote_render/metrics"}) {
      SCOPED_TRACE(std::string(c.name) + " " + level);
      test::ScratchDirectory scratch;
      test::ScopedEnv tmpdir("TMPDIR", scratch.path().string());
      const fs::path victim = scratch.path() / "victim";
      fs::create_directory(victim);
      const fs::path spot = scratch.path() / level;
      // Only the levels above `spot` are made here: for "brightfen/remote_render" that is
      // "brightfen" alone, and for "brightfen" nothing new.
      fs::create_directories(spot.parent_path());
      if (!c.plant(spot, victim)) {
        // The reason is only noted, so the remaining cases still run.
        skipped = "cannot give a directory to another user here (the tests run as root in CI)";
        continue;
      }
      test::LogCapture logs;
      EXPECT_EQ(MetricsFactory::createHostMetrics(), nullptr);
      // The message names the full metrics path, whichever level was refused.
      EXPECT_TRUE(logs.contains(kLogError, "Unable to create metrics directory: " + readMetricsOutputPath() +
                                               " error: " + c.reason));
      EXPECT_TRUE(logs.contains(kLogError, "): Failed to open metrics file."));
      // In the link case this shows that nothing was created through the link.
      EXPECT_TRUE(fs::is_empty(victim));
    }
  }
  // GTEST_SKIP returns from the test, so it has to come after the loop.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace velto::remote
