/*
 * Turns picture records into Annex-B NAL units and back, and hashes pixel regions. On the way out,
 * writeAccessUnit serialises each payload and appendNal frames and escapes it. On the way in,
 * parseBitstream first has splitNals undo the framing of the whole input, then decodes the units
 * in order and holds parameter sets back until the slice they belong to arrives. StreamFollower
 * checks what a single picture cannot show, namely whether each picture fits the ones before it.
 * Writer and parser share the size constants and the Nal values, so a change of format has to
 * reach both.
 */
#include "standin_bitstream.h"

#include <cstring>

namespace velto::standin {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint32_t kH264 = 1;
constexpr uint32_t kHevc = 2;
constexpr uint8_t kStopByte = 0x80;
// Tag, four single bytes, seven 32-bit and two 64-bit fields: 4 + 4 + 28 + 16 = 52 bytes. The
// parser demands exactly this length, and its unchecked reads rely on that.
constexpr size_t kSliceBytes = 4 + 4 + 7 * 4 + 2 * 8;
constexpr size_t kParameterSetBytes = 4 + 4 + 2 * 4;

// The numeric values are written into parameter-set payloads as the kind byte, so reordering the
// enumerators changes the format.
enum class Nal { kVps, kSps, kPps, kIdr, kNonIdr };

// NAL header bytes per codec and kind.
std::vector<uint8_t> nalHeader(uint32_t codec, Nal kind) {
  if (codec == kH264) {
    switch (kind) {
      case Nal::kSps: return {0x67};
      case Nal::kPps: return {0x68};
      case Nal::kIdr: return {0x65};
      default: return {0x61};
    }
  }
  switch (kind) {
    case Nal::kVps: return {0x40, 0x01};
    case Nal::kSps: return {0x42, 0x01};
    case Nal::kPps: return {0x44, 0x01};
    case Nal::kIdr: return {0x26, 0x01};
    default: return {0x02, 0x01};
  }
}

// Most significant byte first: 1920 (0x780) becomes 00 00 07 80.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put64(std::vector<uint8_t>& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

// Start code, header, escaped payload, stop byte.
void appendNal(std::vector<uint8_t>& out, const std::vector<uint8_t>& header, const std::vector<uint8_t>& payload) {
  out.insert(out.end(), {0, 0, 0, 1});
  out.insert(out.end(), header.begin(), header.end());
  int zeros = 0;
  for (uint8_t byte : payload) {
    // Two zeros followed by a byte of 0 to 3 could pass for a start code or an escape, so a 3 goes
    // in between: 01 00 00 00 07 80 is written as 01 00 00 03 00 07 80. The count restarts because
    // the inserted 3 breaks the run of zeros.
    if (zeros == 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // Without a nonzero last byte, zeros at the end of a payload would run into the next start code.
  // 0x80 is above 3, so it needs no escape itself.
  out.push_back(kStopByte);
}

// Big-endian cursor over one payload, which must outlive it because only a reference is kept. u8,
// u32 and u64 do not check bounds; the caller compares the payload's size first.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool has(size_t n) const { return bytes_.size() - pos_ >= n; }
  size_t left() const { return bytes_.size() - pos_; }
  uint8_t u8() { return bytes_[pos_++]; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | bytes_[pos_++];
    return v;
  }
  uint64_t u64() {
    // The high half is read in a statement of its own because the operands of | have no fixed
    // order of evaluation.
    const uint64_t high = u32();
    return high << 32 | u32();
  }
  bool magic(const char* tag) {
    if (!has(4) || std::memcmp(bytes_.data() + pos_, tag, 4) != 0) return false;
    pos_ += 4;
    return true;
  }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

struct NalUnit {
  uint32_t codec = 0;
  Nal kind = Nal::kNonIdr;
  std::vector<uint8_t> payload;  // unescaped, stop byte removed
};

// Returns false so that a caller can report the reason and leave in one statement.
bool fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

// Splits at start codes (3- or 4-byte) and decodes the NAL headers.
bool splitNals(const uint8_t* data, size_t size, std::vector<NalUnit>& units, std::string* error) {
  // The bounds test comes first, so any position may be asked about, and empty input is refused
  // without reading data.
  auto startCodeAt = [&](size_t i) { return i + 3 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1; };
  size_t i = 0;
  // From here on i stands on the 00 00 01 part, also when a fourth zero byte precedes it; begin =
  // i + 3 depends on that.
  if (size >= 4 && data[0] == 0 && startCodeAt(1)) i = 1;
  if (!startCodeAt(i)) return fail(error, "bitstream does not start with a start code");
  while (i < size) {
    const size_t begin = i + 3;
    // The end is the next start code, including the extra zero of a 4-byte one. In 00 00 00 01 67
    // 80 00 00 00 01, begin is 4 and end is 6, so that zero does not count as payload.
    size_t end = begin;
    while (end < size && !startCodeAt(end) && !(end + 4 <= size && data[end] == 0 && startCodeAt(end + 1))) ++end;
    const size_t next = end;
    if (begin >= end) return fail(error, "empty NAL unit");
    NalUnit unit;
    const uint8_t first = data[begin];
    size_t headerBytes = 1;
    // An HEVC header has 0x01 as its second byte and the top and bottom bits of its first byte
    // clear. H.264's 0x68 passes that mask too, but the payload written after it begins with 'V',
    // not 0x01.
    if (begin + 1 < end && data[begin + 1] == 0x01 && (first & 0x81) == 0) {
      unit.codec = kHevc;
      headerBytes = 2;
      // The type sits above the lowest bit: 0x40 >> 1 is 32 and 0x26 >> 1 is 19.
      switch (first >> 1) {
        case 32: unit.kind = Nal::kVps; break;
        case 33: unit.kind = Nal::kSps; break;
        case 34: unit.kind = Nal::kPps; break;
        case 19: unit.kind = Nal::kIdr; break;
        case 1: unit.kind = Nal::kNonIdr; break;
        default: return fail(error, "unknown HEVC NAL type " + std::to_string(first >> 1));
      }
    } else {
      unit.codec = kH264;
      switch (first) {
        case 0x67: unit.kind = Nal::kSps; break;
        case 0x68: unit.kind = Nal::kPps; break;
        case 0x65: unit.kind = Nal::kIdr; break;
        case 0x61: unit.kind = Nal::kNonIdr; break;
        default: return fail(error, "unknown NAL header byte " + std::to_string(first));
      }
    }
    int zeros = 0;
    for (size_t k = begin + headerBytes; k < end; ++k) {
      const uint8_t byte = data[k];
      // Reverses appendNal: a 3 after two zeros is dropped and the count restarts, so 00 00 03 00
      // yields 00 00 00.
      if (zeros == 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      if (zeros == 2 && byte < 3) return fail(error, "unescaped start-code prefix in a payload");
      unit.payload.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    if (unit.payload.empty() || unit.payload.back() != kStopByte) return fail(error, "NAL unit without stop byte");
    unit.payload.pop_back();
    units.push_back(std::move(unit));
    // Skip the zero byte of a 4-byte start code.
    i = next;
    if (i < size && data[i] == 0 && startCodeAt(i + 1)) ++i;
  }
  return true;
}

}  // namespace

// Compares every field, so a field added to the struct has to be added here as well.
bool EncodedPicture::operator==(const EncodedPicture& o) const {
  return codec == o.codec && idr == o.idr && parameterSets == o.parameterSets && width == o.width &&
         height == o.height && averageBitRate == o.averageBitRate && maxBitRate == o.maxBitRate &&
         vbvBufferSize == o.vbvBufferSize && frameRateNum == o.frameRateNum && frameRateDen == o.frameRateDen &&
         frameNumber == o.frameNumber && digest == o.digest;
}

// std::hex stays in force on a stream, hence the std::dec after the digest.
std::ostream& operator<<(std::ostream& out, const EncodedPicture& p) {
  return out << "{codec " << p.codec << (p.idr ? ", IDR" : ", non-IDR") << (p.parameterSets ? " with parameter sets" : "")
             << ", " << p.width << "x" << p.height << ", bitrate " << p.averageBitRate << "/" << p.maxBitRate
             << ", VBV " << p.vbvBufferSize << ", " << p.frameRateNum << "/" << p.frameRateDen << " fps, frame "
             << p.frameNumber << ", digest " << std::hex << p.digest << std::dec << "}";
}

void writeAccessUnit(const EncodedPicture& picture, std::vector<uint8_t>& out) {
  if (picture.parameterSets) {
    std::vector<Nal> kinds = {Nal::kSps, Nal::kPps};
    // VPS goes in front because the parser accepts a group only in the order VPS, SPS, PPS.
    if (picture.codec == kHevc) kinds.insert(kinds.begin(), Nal::kVps);
    for (Nal kind : kinds) {
      std::vector<uint8_t> payload = {'V', 'L', 'T', 'P', kVersion, static_cast<uint8_t>(picture.codec),
                                      static_cast<uint8_t>(kind), 0};
      put32(payload, picture.width);
      put32(payload, picture.height);
      appendNal(out, nalHeader(picture.codec, kind), payload);
    }
  }
  std::vector<uint8_t> payload = {'V', 'L', 'T', 'S', kVersion, static_cast<uint8_t>(picture.codec),
                                  static_cast<uint8_t>(picture.idr ? 1 : 0), 0};
  // parseBitstream reads these values back by position, so both lists must keep the same order.
  for (uint32_t v : {picture.width, picture.height, picture.averageBitRate, picture.maxBitRate,
                     picture.vbvBufferSize, picture.frameRateNum, picture.frameRateDen}) {
    put32(payload, v);
  }
  put64(payload, picture.frameNumber);
  put64(payload, picture.digest);
  appendNal(out, nalHeader(picture.codec, picture.idr ? Nal::kIdr : Nal::kNonIdr), payload);
}

// Appends to `pictures`. A framing error anywhere adds none, since splitting comes first, while a
// bad payload leaves the pictures decoded before it in place.
bool parseBitstream(const void* data, size_t size, std::vector<EncodedPicture>& pictures, std::string* error) {
  std::vector<NalUnit> units;
  if (!splitNals(static_cast<const uint8_t*>(data), size, units, error)) return false;
  // Parameter sets seen since the last slice. The codec and size below describe them and mean
  // something only while this is not empty.
  std::vector<Nal> pendingSets;
  uint32_t setsCodec = 0, setsWidth = 0, setsHeight = 0;
  for (const NalUnit& unit : units) {
    Reader reader(unit.payload);
    if (unit.kind == Nal::kIdr || unit.kind == Nal::kNonIdr) {
      // The length is tested before any field is read, which keeps all the reads below within the
      // payload.
      if (unit.payload.size() != kSliceBytes || !reader.magic("VLTS")) return fail(error, "malformed slice payload");
      EncodedPicture picture;
      if (reader.u8() != kVersion) return fail(error, "unknown slice version");
      picture.codec = reader.u8();
      const uint8_t flags = reader.u8();
      reader.u8();
      picture.idr = flags & 1;
      picture.width = reader.u32();
      picture.height = reader.u32();
      picture.averageBitRate = reader.u32();
      picture.maxBitRate = reader.u32();
      picture.vbvBufferSize = reader.u32();
      picture.frameRateNum = reader.u32();
      picture.frameRateDen = reader.u32();
      picture.frameNumber = reader.u64();
      picture.digest = reader.u64();
      if (picture.codec != unit.codec) return fail(error, "slice codec disagrees with its NAL header");
      if (picture.idr != (unit.kind == Nal::kIdr)) return fail(error, "slice IDR flag disagrees with its NAL type");
      // A slice without sets before it is valid and keeps parameterSets false.
      if (!pendingSets.empty()) {
        const std::vector<Nal> full =
            picture.codec == kHevc ? std::vector<Nal>{Nal::kVps, Nal::kSps, Nal::kPps} : std::vector<Nal>{Nal::kSps, Nal::kPps};
        // Comparing whole lists also catches repeats: SPS, SPS, PPS does not equal SPS, PPS.
        if (pendingSets != full) return fail(error, "incomplete or out-of-order parameter sets");
        if (setsCodec != picture.codec || setsWidth != picture.width || setsHeight != picture.height) {
          return fail(error, "parameter sets disagree with their slice");
        }
        picture.parameterSets = true;
        pendingSets.clear();
      }
      pictures.push_back(picture);
      continue;
    }
    if (unit.payload.size() != kParameterSetBytes || !reader.magic("VLTP")) {
      return fail(error, "malformed parameter-set payload");
    }
    if (reader.u8() != kVersion) return fail(error, "unknown parameter-set version");
    const uint32_t codec = reader.u8();
    const uint8_t kind = reader.u8();
    reader.u8();
    const uint32_t width = reader.u32();
    const uint32_t height = reader.u32();
    if (codec != unit.codec || kind != static_cast<uint8_t>(unit.kind)) {
      return fail(error, "parameter set disagrees with its NAL header");
    }
    if (!pendingSets.empty() && (codec != setsCodec || width != setsWidth || height != setsHeight)) {
      return fail(error, "parameter sets disagree with each other");
    }
    setsCodec = codec;
    setsWidth = width;
    setsHeight = height;
    pendingSets.push_back(unit.kind);
  }
  // A group at the very end of the input has no slice to claim it.
  if (!pendingSets.empty()) return fail(error, "parameter sets without a slice");
  return true;
}

// State changes only after a picture has passed every check. Pictures accepted earlier in the same
// call still count when a later one is refused.
bool StreamFollower::follow(const std::vector<EncodedPicture>& pictures, std::string* error) {
  for (const EncodedPicture& picture : pictures) {
    const std::string size = std::to_string(picture.width) + "x" + std::to_string(picture.height);
    const std::string frame = "picture " + std::to_string(picture.frameNumber) + ": ";
    if (!started_ && !(picture.idr && picture.parameterSets)) {
      return fail(error, frame + "the stream does not begin with an IDR picture and its parameter sets");
    }
    // Before the first picture the stored size is 0 x 0, which must not count as a change.
    const bool resized = started_ && (picture.width != width_ || picture.height != height_);
    if (resized && !picture.parameterSets) {
      return fail(error, frame + "size changes from " + std::to_string(width_) + "x" + std::to_string(height_) +
                             " to " + size + " without parameter sets");
    }
    // Parameter sets are known to be present here, since the check above has returned otherwise.
    if (resized && !picture.idr) return fail(error, frame + "parameter sets of the new size " + size + " on a non-IDR picture");
    started_ = true;
    width_ = picture.width;
    height_ = picture.height;
  }
  return true;
}

// Bytes between rowBytes and pitch are skipped, so padding does not affect the result. With no
// rows the starting value is returned.
uint64_t regionDigest(const uint8_t* base, size_t pitch, size_t rowBytes, size_t rows) {
  constexpr uint64_t kPrime = 0x100000001b3ull;
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t y = 0; y < rows; ++y) {
    const uint8_t* row = base + y * pitch;
    size_t x = 0;
    for (; x + 8 <= rowBytes; x += 8) {
      uint64_t word;
      // memcpy allows rows at any alignment. The word is in host byte order, so digests compare
      // only between machines of the same endianness.
      std::memcpy(&word, row + x, 8);
      hash = (hash ^ word) * kPrime;
      // Multiplication carries bits upwards only; the shift brings the high bits of a word back
      // down into the low half.
      hash ^= hash >> 29;
    }
    // Takes what is left after the 8-byte steps: a row of 3 pixels is 12 bytes, one word and then
    // four single bytes.
    for (; x < rowBytes; ++x) hash = (hash ^ row[x]) * kPrime;
  }
  return hash;
}

}  // namespace velto::standin
