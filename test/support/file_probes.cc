/*
 * Asks the kernel about files through /proc and lstat, and sets up ownership and file size limits
 * for a test.
 */
#include "file_probes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <system_error>

namespace velto::test {

namespace fs = std::filesystem;

std::optional<int> openFlagsOf(const fs::path& path) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code linkError;
    // The link text is compared as it stands, so only an absolute path without symbolic links in
    // it can match.
    if (fs::read_symlink(entry.path(), linkError) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string key, value; info >> key >> value;) {
      // fdinfo prints the flags in octal: "0100002" becomes 32770.
      if (key == "flags:") return static_cast<int>(std::stoul(value, nullptr, 8));
    }
  }
  return std::nullopt;
}

mode_t permissionsOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return static_cast<mode_t>(-1);
  return info.st_mode & 07777;
}

bool giveToAnotherUser(const fs::path& path) {
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  return ::lchown(path.c_str(), other, static_cast<gid_t>(-1)) == 0;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(rlim_t bytes) {
  struct sigaction ignore {};
  // Ignored before the limit drops, and restored after it, so no write meets the limit with the
  // signal's default action.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &savedAction_);
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  rlimit limit = saved_;
  // The hard limit stays, so the destructor may raise the soft one again without privilege.
  limit.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  ::sigaction(SIGXFSZ, &savedAction_, nullptr);
}

}  // namespace velto::test
