/*
 * Checks that directories and files made through createPrivateDirectories, openPrivateFile and
 * openPrivateStream belong to the user alone, and that ground prepared by someone else is refused.
 * The fixture points TMPDIR at a directory of its own and offers a second place outside it,
 * because the strict rules hold only below the temporary directory. The refusal tests share a
 * pattern: a table entry plants an obstacle, the call must return the matching error, and a victim
 * directory or target file must come through unchanged. Where the process cannot give files to
 * another user, those entries are passed over and the test is marked skipped at the end.
 */
#include "private_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "file_probes.h"
#include "scoped_tmp_dir.h"
#include "text_file.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;
using test::giveToAnotherUser;
using test::permissionsOf;

// A system temporary directory of the test's own, as open as /tmp is, with
// room beside it for directories that lie outside it.
class PrivateFilesTest : public ::testing::Test {
 protected:
  // TMPDIR has to be set before the code under test asks for the temporary directory. Mode 01777
  // gives the directory the sticky bit and write access for everybody, like a shared one.
  void SetUp() override {
    fs::create_directory(temp());
    ::chmod(temp().c_str(), 01777);
    ::setenv("TMPDIR", temp().c_str(), 1);
    savedUmask = ::umask(0);  // modes must come from the code, not from the umask
  }
  // The umask belongs to the whole process, so it would carry over into later tests if it were not
  // put back.
  void TearDown() override { ::umask(savedUmask); }

  fs::path temp() const { return root.path() / "tmp"; }
  fs::path outside() const { return root.path() / "elsewhere"; }

  test::ScopedTmpDir root;  // restores TMPDIR
  mode_t savedUmask = 0;
};

TEST_F(PrivateFilesTest, TheTemporaryDirectoryIsTheSystemOne) {
  std::error_code error;
  EXPECT_EQ(systemTempDirectory(error), temp());
  EXPECT_FALSE(error);
  ::setenv("TMPDIR", (root.path() / "missing").c_str(), 1);
  // `error` was clear after the first call, so a set value here can come only from this one.
  systemTempDirectory(error);
  EXPECT_TRUE(error);
}

TEST_F(PrivateFilesTest, CreatedDirectoriesAreOwnerOnly) {
  for (const fs::path& base : {temp(), outside()}) {
    SCOPED_TRACE(base.string());
    const fs::path directory = base / "a" / "b" / "c";
    // The trailing slash gives the path an empty last component, which must not be taken for
    // another directory or cause an error.
    EXPECT_FALSE(createPrivateDirectories(directory.string() + "/"));
    for (const fs::path& made : {base / "a", base / "a" / "b", directory}) {
      EXPECT_TRUE(fs::is_directory(made));
      EXPECT_EQ(permissionsOf(made), 0700u) << made;
    }
    // Found again as they are.
    EXPECT_FALSE(createPrivateDirectories(directory));
  }
  // The shared directory is only passed through: its mode must not be tightened to 0700.
  EXPECT_EQ(permissionsOf(temp()), 01777u);
}

// Each way another local user could have prepared the ground below the
// temporary directory is refused, and nothing is made behind it.
TEST_F(PrivateFilesTest, SharedGroundBelowTheTemporaryDirectoryMustBePrivate) {
  // The symbolic link case leads here. If the link were followed, "metrics" would appear inside,
  // which the emptiness check after each attempt would show.
  const fs::path victim = outside() / "victim";
  fs::create_directories(victim);
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be simulated here
    PrivateFileError expected;
  } cases[] = {
      {"link to a directory", [&](const fs::path& p) { fs::create_symlink(victim, p); return true; },
       PrivateFileError::kSymbolicLink},
      {"another user's directory",
       [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); return giveToAnotherUser(p); },
       PrivateFileError::kForeignOwner},
      {"group-writable", [](const fs::path& p) { fs::create_directory(p); return ::chmod(p.c_str(), 0770) == 0; },
       PrivateFileError::kWritableByOthers},
      {"writable by others", [](const fs::path& p) { fs::create_directory(p); return ::chmod(p.c_str(), 0703) == 0; },
       PrivateFileError::kWritableByOthers},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "x"; return true; }, PrivateFileError::kNotADirectory},
  };
  int planted = 0;
  std::string skipped;
  for (Case& c : cases) {
    // Each obstacle is tried directly below the temporary directory and one level deeper under a
    // parent that was properly made, so that a check of the first level alone would fail.
    for (const bool atTheTop : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (atTheTop ? " at the top" : " further down"));
      // The running number gives every attempt a fresh name, so nothing planted earlier stands in
      // the way of a later case.
      const fs::path top = temp() / (std::to_string(planted++) + "brightfen");
      const fs::path spot = atTheTop ? top : top / "remote_render";
      if (!atTheTop) {
        ASSERT_FALSE(createPrivateDirectories(top));
      }
      if (!c.plant(spot)) {
        skipped = "cannot give a directory to another user here (the tests run as root in CI)";
        continue;
      }
      // The request names a directory below the obstacle, so the error must come from judging a
      // parent on the way and not the last component.
      EXPECT_EQ(createPrivateDirectories(spot / "metrics"), make_error_code(c.expected));
      EXPECT_TRUE(fs::is_empty(victim));
    }
  }
  // Skipping is left to the end so that the cases which can be simulated have all run and reported
  // their failures.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(PrivateFilesTest, OutsideTheTemporaryDirectoryExistingDirectoriesAreTakenAsNamed) {
  const fs::path shared = outside() / "shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  // Both things refused below the temporary directory, a link and a directory writable by
  // everybody, lie on this path and are accepted. The newly made "metrics" must still be 0700.
  fs::create_symlink(shared, outside() / "link");
  EXPECT_FALSE(createPrivateDirectories(outside() / "link" / "metrics"));
  EXPECT_EQ(permissionsOf(shared / "metrics"), 0700u);
  EXPECT_EQ(createPrivateDirectories(outside() / "link" / "metrics"), std::error_code());

  std::ofstream(outside() / "file") << "x";
  // Two error codes are equal only when their categories agree too, so this expects the generic
  // system error and not kNotADirectory of the private file category.
  EXPECT_EQ(createPrivateDirectories(outside() / "file" / "metrics"), make_error_code(std::errc::not_a_directory));
}

TEST_F(PrivateFilesTest, NewFilesAreOwnerOnlyAndCloseOnExec) {
  for (const PrivateFileMode mode : {PrivateFileMode::kTruncate, PrivateFileMode::kAppend, PrivateFileMode::kCreateNew}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const fs::path path = temp() / ("new" + std::to_string(static_cast<int>(mode)));
    std::error_code error;
    UniqueFd fd = openPrivateFile(path, mode, error);
    ASSERT_TRUE(fd) << error.message();
    EXPECT_FALSE(error);
    // With the umask at 0, a mode of 0600 can come only from the code.
    EXPECT_EQ(permissionsOf(path), 0600u);
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    // A descriptor left non-blocking would change how later writes behave, so the flag must not
    // remain on the one handed out.
    EXPECT_FALSE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(::write(fd.get(), "abc", 3), 3);
    fd.reset();
    EXPECT_EQ(test::readTextFile(path), "abc");
  }
}

TEST_F(PrivateFilesTest, ExistingOwnFilesAreTruncatedOrAppendedAndMadePrivate) {
  const fs::path path = temp() / "file";
  struct Case {
    PrivateFileMode mode;
    const char* expected;
  } cases[] = {{PrivateFileMode::kTruncate, "new"}, {PrivateFileMode::kAppend, "oldnew"}};
  for (const Case& c : cases) {
    // Each round restores the content "old" and the loose mode, so both modes start alike:
    // truncating leaves "new", appending leaves "oldnew".
    std::ofstream(path) << "old";
    ::chmod(path.c_str(), 0666);
    std::error_code error;
    File file = openPrivateStream(path, c.mode, error);
    ASSERT_TRUE(file) << error.message();
    EXPECT_EQ(permissionsOf(path), 0600u);
    ASSERT_TRUE(test::openFlagsOf(path));
    EXPECT_TRUE(*test::openFlagsOf(path) & O_CLOEXEC);
    std::fputs("new", file.get());
    // Closing the stream flushes the buffered text; reading the file before this could miss it.
    file.reset();
    EXPECT_EQ(test::readTextFile(path), c.expected);
  }
  std::error_code error;
  EXPECT_FALSE(openPrivateFile(path, PrivateFileMode::kCreateNew, error));
  // Comparing with std::errc goes through error conditions, so a code of another category that
  // maps to file_exists would match as well.
  EXPECT_EQ(error, std::errc::file_exists);
}

// What another user may have put in a file's place is refused untouched.
TEST_F(PrivateFilesTest, PlantedFilesAreRefusedAndLeftAlone) {
  const fs::path target = outside() / "target";
  fs::create_directories(outside());
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;
    std::error_code expected;
  } cases[] = {
      {"link to a file", [&](const fs::path& p) { fs::create_symlink(target, p); return true; },
       PrivateFileError::kSymbolicLink},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(outside() / "nothing", p); return true; },
       PrivateFileError::kSymbolicLink},
      {"hard link", [&](const fs::path& p) { fs::create_hard_link(target, p); return true; },
       PrivateFileError::kSeveralNames},
      {"another user's file",
       [](const fs::path& p) { std::ofstream(p) << "theirs"; ::chmod(p.c_str(), 0666); return giveToAnotherUser(p); },
       PrivateFileError::kForeignOwner},
      {"FIFO", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0666) == 0; }, PrivateFileError::kNotARegularFile},
      {"directory", [](const fs::path& p) { return fs::create_directory(p); }, std::make_error_code(std::errc::is_a_directory)},
  };
  int planted = 0;
  std::string skipped;
  for (Case& c : cases) {
    // kCreateNew is left out because it refuses any existing name anyway; these two modes are the
    // ones that accept an existing file.
    for (const PrivateFileMode mode : {PrivateFileMode::kTruncate, PrivateFileMode::kAppend}) {
      SCOPED_TRACE(std::string(c.name) + (mode == PrivateFileMode::kAppend ? ", append" : ", truncate"));
      // Rewritten in each round, so damage done in one case cannot hide or cause a failure in the
      // next.
      std::ofstream(target) << "precious";
      ::chmod(target.c_str(), 0644);
      const fs::path path = temp() / ("planted" + std::to_string(planted++));
      if (!c.plant(path)) {
        skipped = "cannot give a file to another user here (the tests run as root in CI)";
        continue;
      }
      std::error_code error;
      // Opening a FIFO without a reader for writing normally blocks, so for that case returning at
      // all is part of what is tested.
      EXPECT_FALSE(openPrivateFile(path, mode, error));
      EXPECT_EQ(error, c.expected) << error.message();
      EXPECT_EQ(test::readTextFile(target), "precious");
      EXPECT_EQ(permissionsOf(target), 0644u);
      // Truncation before the ownership check would return the right error and still lose the
      // data; reading the content back detects that.
      if (c.name == std::string("another user's file")) {
        EXPECT_EQ(test::readTextFile(path), "theirs");
      }
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

}  // namespace
}  // namespace velto::remote
