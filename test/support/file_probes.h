// Looks at files the way an attacker or a child process would: who owns
// them, their mode, and the flags of this process's descriptors onto them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>

#include <filesystem>
#include <optional>

namespace velto::test {

// The open-file flags (O_CLOEXEC among them) of a descriptor of this process
// that refers to `path`; nullopt when none does.
std::optional<int> openFlagsOf(const std::filesystem::path& path);

// The permission bits of `path` itself (not of a link's target).
mode_t permissionsOf(const std::filesystem::path& path);

// Hands `path` (not a link's target) to a user other than this process's;
// false when this process may not (it is not root). The tests run as root in
// CI; elsewhere the cases that need it are skipped.
bool giveToAnotherUser(const std::filesystem::path& path);

// A full disk for this process: while it lives, no file may grow beyond
// `bytes` (writes past it fail with EFBIG instead of raising SIGXFSZ).
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  struct sigaction savedAction_ {};
};

}  // namespace velto::test
