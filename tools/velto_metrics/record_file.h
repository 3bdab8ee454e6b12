// Reader of the metrics record files ("client_metrics.dat", "host_metrics.dat"
// and their rotated and ".bak" copies): a sequence of gzip members whose
// decompressed bytes are records, each a 4-byte little-endian length, a
// 4-byte little-endian record type and the protobuf record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velto::tools {

// Records are a few hundred bytes; a larger length means the file is damaged.
inline constexpr uint32_t kMaxRecordBytes = 16u * 1024 * 1024;

struct RecordFileScan {
  bool opened = false;
  // The errno of a file that cannot be opened (EISDIR for a directory), or
  // of a read that failed part way (the file is then opened, not complete);
  // 0 otherwise.
  int error = 0;
  // Every gzip member ended with its trailer and nothing undecodable follows.
  // A file that its writer still has open usually ends inside a member.
  bool complete = false;
  // Bytes that do not decode as gzip data stopped the reading (otherwise an
  // incomplete file ends inside a member).
  bool gzipDamaged = false;
  size_t members = 0;
  // The decompressed bytes split exactly into records of 1 to kMaxRecordBytes
  // bytes; reading stops at the first record that does not.
  bool wellFormed = false;
};

using RecordCallback = std::function<void(uint32_t type, const std::string& bytes)>;

// Streams `file` and calls `onRecord` for every whole record, in order.
// Memory stays bounded by one record, whatever the file holds.
RecordFileScan scanRecordFile(const std::filesystem::path& file, const RecordCallback& onRecord);

struct StoredRecord {
  uint32_t type = 0;
  std::string bytes;
};

struct RecordFile : RecordFileScan {
  std::vector<StoredRecord> records;
};

RecordFile readRecordFile(const std::filesystem::path& file);

}  // namespace velto::tools
