/*
 * Uses fstat to identify an open descriptor by device and inode number.
 */
#include "file_id.h"

#include <sys/stat.h>

namespace velto::standin {

FileId fileIdOf(int fd) {
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino};
}

}  // namespace velto::standin
