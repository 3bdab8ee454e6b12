// Identity of an open file, independent of the descriptor number that refers
// to it, so that tests can tell "closed" from "number reused for another file".
#pragma once

#include <sys/types.h>

#include <ostream>

namespace velto::standin {

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;

  bool valid() const { return ino != 0; }
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

// The file that `fd` refers to; an invalid id when `fd` is not open.
FileId fileIdOf(int fd);

inline std::ostream& operator<<(std::ostream& out, const FileId& file) {
  return out << "file " << file.dev << ":" << file.ino;
}

// True while `fd` is an open descriptor of `file`.
inline bool refersTo(int fd, FileId file) { return file.valid() && fileIdOf(fd) == file; }

}  // namespace velto::standin
