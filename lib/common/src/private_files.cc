/*
 * Creates directories and opens files for the current user's own use, reporting refusals as error
 * codes of a separate category. Directories are built one component at a time from the root, with
 * stricter checks below the system's temp directory, where other users may also create names.
 * Files are opened first and then judged through the descriptor, and their mode and content change
 * only after those checks. The stream variant wraps the same descriptor in stdio.
 */
#include "private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velto::remote {

namespace fs = std::filesystem;

namespace {

class PrivateFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "private file"; }
  std::string message(int value) const override {
    switch (static_cast<PrivateFileError>(value)) {
      case PrivateFileError::kSymbolicLink: return "Symbolic link refused";
      case PrivateFileError::kForeignOwner: return "Owned by another user";
      case PrivateFileError::kWritableByOthers: return "Writable by group or others";
      case PrivateFileError::kNotADirectory: return "Not a directory";
      case PrivateFileError::kNotARegularFile: return "Not a regular file";
      case PrivateFileError::kSeveralNames: return "File has more than one name";
    }
    return "Unknown private file error";
  }
};

// Must be called right after the failing call, before another one can overwrite errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

// `path` without a trailing separator, so that comparisons see whole names.
fs::path withoutTrailingSeparator(fs::path path) {
  // "/tmp/" has an empty last name and becomes "/tmp". The root has no relative part and stays as
  // it is.
  if (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

bool isStrictlyBelow(const fs::path& path, const fs::path& base) {
  // Works on names alone and resolves no links. Against "/tmp", "/tmp/a/b" gives "a/b" and counts
  // as below, "/tmp" itself gives "." and "/var" gives "../var". An empty result means the paths
  // cannot be related, and it must be ruled out before the first element is read.
  const fs::path relative = path.lexically_relative(base);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Makes `path` a directory unless one is there. On `shared` ground it must
// also be private; elsewhere a link to a directory is taken as named.
std::error_code ensureDirectory(const fs::path& path, bool shared) {
  struct stat info {};
  // lstat reports on a link itself rather than its target, which the link checks below depend on.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return lastError();
    // Another process may create the name between the two calls. EEXIST is therefore accepted, and
    // the second lstat examines whatever is there now.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
    if (::lstat(path.c_str(), &info) != 0) return lastError();
  }
  if (!shared) {
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) return lastError();
    return S_ISDIR(info.st_mode) ? std::error_code() : make_error_code(std::errc::not_a_directory);
  }
  if (S_ISLNK(info.st_mode)) return PrivateFileError::kSymbolicLink;
  if (!S_ISDIR(info.st_mode)) return PrivateFileError::kNotADirectory;
  if (info.st_uid != ::geteuid()) return PrivateFileError::kForeignOwner;
  // Only write access counts; a directory that others can read or enter is accepted.
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return PrivateFileError::kWritableByOthers;
  return {};
}

}  // namespace

const std::error_category& privateFileCategory() {
  // Error categories are compared by address, so there must be a single instance.
  static const PrivateFileCategory category;
  return category;
}

std::error_code make_error_code(PrivateFileError error) {
  return {static_cast<int>(error), privateFileCategory()};
}

fs::path systemTempDirectory(std::error_code& error) { return fs::temp_directory_path(error); }

std::error_code createPrivateDirectories(const fs::path& directory) {
  std::error_code error;
  const fs::path target = withoutTrailingSeparator(fs::absolute(directory, error).lexically_normal());
  if (error) return error;
  std::error_code tempError;
  fs::path temp = systemTempDirectory(tempError);
  if (!tempError) temp = withoutTrailingSeparator(fs::absolute(temp, tempError).lexically_normal());

  fs::path current = target.root_path();
  for (const fs::path& part : target.relative_path()) {
    current /= part;
    // With the temp directory at "/tmp" and a target of "/tmp/app/logs", "/tmp" itself gets the
    // plain check and may be a link, while "/tmp/app" and "/tmp/app/logs" get the strict one.
    const bool shared = !tempError && isStrictlyBelow(current, temp);
    // Stops at the first failure; directories created up to then remain.
    if (std::error_code failed = ensureDirectory(current, shared)) return failed;
  }
  return {};
}

UniqueFd openPrivateFile(const fs::path& path, PrivateFileMode mode, std::error_code& error) {
  // Non-blocking only for the open: a FIFO in the file's place must not hold
  // the caller; the file-type check then refuses it.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // No flag truncates here. Emptying the file waits until its type, owner and link count are
  // checked, so a refused file keeps its content.
  if (mode == PrivateFileMode::kAppend) flags |= O_APPEND;
  if (mode == PrivateFileMode::kCreateNew) flags |= O_EXCL;
  // The mode applies just to a newly created file, and the umask can narrow it. An existing file
  // is brought to 0600 further down.
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) {
    // ELOOP: the name is a link. ENXIO: a FIFO without a reader (or a device).
    if (errno == ELOOP) {
      error = PrivateFileError::kSymbolicLink;
    } else if (errno == ENXIO) {
      error = PrivateFileError::kNotARegularFile;
    } else {
      error = lastError();
    }
    return {};
  }

  struct stat info {};
  // Asks about the open descriptor, not the path, so the answer holds for this very file even if
  // the name is replaced meanwhile.
  if (::fstat(fd.get(), &info) != 0) {
    error = lastError();
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    error = PrivateFileError::kNotARegularFile;
  } else if (info.st_uid != ::geteuid()) {
    error = PrivateFileError::kForeignOwner;
  } else if (info.st_nlink > 1) {
    // A second hard link would let the mode change and truncation below reach a file known under
    // another name.
    error = PrivateFileError::kSeveralNames;
  } else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    error = lastError();
  } else if (mode == PrivateFileMode::kTruncate && info.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    error = lastError();
  } else if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    error = lastError();
  } else {
    error.clear();
    return fd;
  }
  // `fd` still owns the descriptor on these paths and closes it.
  return {};
}

File openPrivateStream(const fs::path& path, PrivateFileMode mode, std::error_code& error) {
  UniqueFd fd = openPrivateFile(path, mode, error);
  if (!fd) return nullptr;
  // fdopen does not truncate, even with "wb", so the content is as `openPrivateFile` left it.
  File file(::fdopen(fd.get(), mode == PrivateFileMode::kAppend ? "ab" : "wb"));
  if (!file) {
    // Reads errno before `fd` closes the descriptor on return, since close may change it.
    error = lastError();
    return nullptr;
  }
  // The stream owns the descriptor from here on. Without the release, both owners would close it.
  fd.release();
  return file;
}

}  // namespace velto::remote
