/*
 * Makes the directory below the current temporary directory and saves TMPDIR before replacing it,
 * so nested scopes restore their values in reverse order.
 */
#include "scoped_tmp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace velto::test {

ScopedTmpDir::ScopedTmpDir() {
  if (const char* saved = std::getenv("TMPDIR")) savedTmpDir_ = saved;
  std::string pattern = (std::filesystem::temp_directory_path() / "velto_test.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
  setenv("TMPDIR", path_.c_str(), 1);
}

ScopedTmpDir::~ScopedTmpDir() {
  if (savedTmpDir_) {
    setenv("TMPDIR", savedTmpDir_->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  std::error_code ignored;
  // Removal errors are dropped, since an exception leaving a destructor ends the process.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace velto::test
