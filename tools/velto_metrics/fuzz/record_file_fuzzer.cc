// The metrics record file reader against a plain reading of the same file:
// every gzip member inflated in one go, then cut into records.
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "record_file.h"

namespace {

std::filesystem::path scratchFile() {
  // The path is worked out once and reused for each input. The process id keeps fuzzers running
  // side by side from overwriting each other's file.
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("velto_record_fuzz." + std::to_string(getpid()) + ".dat");
  return path;
}

uint32_t le32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Goes from the highest byte down: 05 01 00 00 gives 1, then 1 * 256 + 5 = 261. The cast to
  // uint8_t stops a negative char from setting the upper bits.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
  return value;
}

// Inflates member after member until the input ends or does not decode.
std::string inflateAll(const uint8_t* data, size_t size) {
  std::string out;
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip format only.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return out;
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  std::vector<char> buffer(1 << 20);
  while (zs.avail_in > 0) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // The reset keeps next_in and avail_in, so the next member starts at the byte after this
      // one.
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::FILE* file = std::fopen(scratchFile().c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write %s", scratchFile().c_str());
    if (size > 0) std::fwrite(data, 1, size, file);
    // Closing flushes the bytes, which must be on disk before the reader opens the same path.
    std::fclose(file);
  }
  const velto::tools::RecordFile read = velto::tools::readRecordFile(scratchFile());
  FUZZ_CHECK(read.opened, "the file did not open");

  const std::string plain = inflateAll(data, size);
  std::vector<velto::tools::StoredRecord> expected;
  size_t at = 0;
  // A record is a 4-byte length, a 4-byte type and the payload. With 13 bytes and a length of 5,
  // 13 - 0 - 8 = 5 is enough, and `at` moves to 13. The loop condition keeps the subtraction of 8
  // from wrapping.
  while (plain.size() - at >= 8) {
    const uint32_t length = le32(plain, at);
    if (length == 0 || length > velto::tools::kMaxRecordBytes || plain.size() - at - 8 < length) break;
    expected.push_back({le32(plain, at + 4), plain.substr(at + 8, length)});
    at += 8 + length;
  }
  FUZZ_CHECK(read.records.size() == expected.size(), "%zu records read, the reference has %zu", read.records.size(),
             expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(read.records[i].type == expected[i].type && read.records[i].bytes == expected[i].bytes,
               "record %zu differs", i);
  }
  // Checked one way only: a file reported as not well formed is not compared further here.
  if (read.wellFormed) FUZZ_CHECK(at == plain.size(), "well formed, yet %zu bytes follow the records", plain.size() - at);
  return 0;
}
