// Files that only this process's user may read or change, kept in
// directories that other local users share: the system temporary directory
// (metrics, dumps of the decoder and encoder) or a path from the environment
// (the TLS key log).
//
// Below the system temporary directory every directory must be this user's
// own: a real directory (not a link), owned by the process's effective user
// and writable by nobody else. The temporary directory itself is shared by
// design and is not judged; its sticky bit keeps others from replacing what
// this user made in it. Files are never reached through a link, must be a
// regular file of this user with a single name, and get mode 0600.
#pragma once

#include <filesystem>
#include <system_error>
#include <type_traits>

#include "file_closer.h"

namespace velto::remote {

// Why a directory or file was refused.
enum class PrivateFileError {
  kSymbolicLink = 1,
  kForeignOwner,
  kWritableByOthers,
  kNotADirectory,
  kNotARegularFile,
  kSeveralNames,
};

const std::error_category& privateFileCategory();
std::error_code make_error_code(PrivateFileError error);

// The system temporary directory (TMPDIR when set, else /tmp). Sets `error`
// when it does not name a directory.
std::filesystem::path systemTempDirectory(std::error_code& error);

// Creates `directory` and its missing parents, each new one with mode 0700.
// Every directory strictly below the system temporary directory on the way,
// whether found or made, must be private (see above); elsewhere existing
// directories are taken as they are. Returns the first failure.
std::error_code createPrivateDirectories(const std::filesystem::path& directory);

enum class PrivateFileMode {
  kTruncate,  // created or emptied
  kAppend,    // created or appended to
  kCreateNew, // must not exist yet
};

// Opens `path` for writing, close-on-exec, without following a final link;
// a new file gets mode 0600. An existing one is accepted only as a regular
// file of this user with one name; its mode becomes 0600 and it is emptied
// (kTruncate) only after those checks. Never blocks on a FIFO. Returns an
// empty descriptor and sets `error` on failure.
UniqueFd openPrivateFile(const std::filesystem::path& path, PrivateFileMode mode, std::error_code& error);

// The same as a binary stdio stream.
File openPrivateStream(const std::filesystem::path& path, PrivateFileMode mode, std::error_code& error);

}  // namespace velto::remote

namespace std {
template <>
struct is_error_code_enum<velto::remote::PrivateFileError> : true_type {};
}  // namespace std
