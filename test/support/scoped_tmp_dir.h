// Points TMPDIR at a fresh directory of the test's own, so that tests writing
// below the temporary directory never touch each other's files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velto::test {

// Creates the directory and sets TMPDIR for its lifetime; the destructor
// restores TMPDIR and removes the directory with everything in it.
class ScopedTmpDir {
 public:
  ScopedTmpDir();
  ~ScopedTmpDir();
  ScopedTmpDir(const ScopedTmpDir&) = delete;
  ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> savedTmpDir_;
};

}  // namespace velto::test
