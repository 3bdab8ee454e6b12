/*
 * Inflates a file in 64 KiB steps and cuts the output into records, passing each to a callback as
 * soon as it is whole. The splitter keeps its unfinished tail between calls, so a record may span
 * output blocks and even gzip members. Gzip faults and record faults are tracked separately, and
 * either one ends the loop with the earlier records already delivered.
 */
#include "record_file.h"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

namespace velto::tools {

namespace {

uint32_t readLe32(const char* p) {
  uint32_t value = 0;
  // The cast stops a signed char of 0x80 or more from setting the upper bits.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(p[i]);
  return value;
}

// Cuts decompressed bytes into records as they arrive.
class RecordSplitter {
 public:
  explicit RecordSplitter(const RecordCallback& onRecord) : onRecord(onRecord) {}

  // False once a record length is out of range; later bytes are ignored.
  bool feed(const char* data, size_t size) {
    if (malformed) return false;
    pending.append(data, size);
    size_t at = 0;
    while (pending.size() - at >= 8) {
      const uint32_t length = readLe32(pending.data() + at);
      // Checked before waiting for the body; otherwise a damaged length would make `pending`
      // collect the rest of the file.
      if (length == 0 || length > kMaxRecordBytes) {
        malformed = true;
        break;
      }
      if (pending.size() - at - 8 < length) break;
      onRecord(readLe32(pending.data() + at + 4), pending.substr(at + 8, length));
      at += 8 + static_cast<size_t>(length);
    }
    pending.erase(0, at);
    return !malformed;
  }

  bool endsCleanly() const { return !malformed && pending.empty(); }

 private:
  // Held by reference, so the callback must outlive the splitter.
  const RecordCallback& onRecord;
  std::string pending;
  bool malformed = false;
};

struct InflateEnd {
  void operator()(z_stream* zs) const { inflateEnd(zs); }
};

}  // namespace

RecordFileScan scanRecordFile(const std::filesystem::path& file, const RecordCallback& onRecord) {
  RecordFileScan result;
  // A directory opens, and then reads as nothing at all.
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    result.error = EISDIR;
    return result;
  }
  // Cleared so that an older failure is not reported as this one's reason.
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    result.error = errno != 0 ? errno : EIO;
    return result;
  }
  result.opened = true;

  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return result;
  // Releases zlib's state on every exit, including an exception from the callback.
  const std::unique_ptr<z_stream, InflateEnd> inflater(&zs);

  RecordSplitter splitter(onRecord);
  std::array<char, 65536> input;
  std::array<char, 65536> output;
  bool midMember = false;
  bool corrupt = false;
  while (true) {
    if (zs.avail_in == 0) {
      in.read(input.data(), input.size());
      const std::streamsize got = in.gcount();
      if (in.bad()) {
        result.error = EIO;
        break;
      }
      if (got <= 0) break;
      zs.next_in = reinterpret_cast<Bytef*>(input.data());
      zs.avail_in = static_cast<uInt>(got);
    }
    zs.next_out = reinterpret_cast<Bytef*>(output.data());
    zs.avail_out = static_cast<uInt>(output.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = output.size() - zs.avail_out;
    if (produced > 0 && !splitter.feed(output.data(), produced)) break;
    if (rc == Z_STREAM_END) {
      ++result.members;
      midMember = false;
      inflateReset(&zs);  // the next member, if any, follows at once
      continue;
    }
    // Z_BUF_ERROR without input only asks for more. If the file ends first, `midMember` stays
    // true.
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_in == 0)) {
      midMember = true;
      continue;
    }
    corrupt = true;
    break;
  }
  // An empty file is complete and well formed with no members; conditionOf calls it unusable.
  result.complete = !corrupt && !midMember && result.error == 0;
  result.gzipDamaged = corrupt;
  result.wellFormed = splitter.endsCleanly();
  return result;
}

RecordFile readRecordFile(const std::filesystem::path& file) {
  RecordFile result;
  // Assigns the base part only, leaving the collected records in place.
  static_cast<RecordFileScan&>(result) = scanRecordFile(
      file, [&](uint32_t type, const std::string& bytes) { result.records.push_back({type, bytes}); });
  return result;
}

}  // namespace velto::tools
