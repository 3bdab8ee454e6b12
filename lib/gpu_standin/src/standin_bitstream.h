// The stand-in encoder's bitstream and its decoder.
//
// The stand-in NVENC emits one Annex-B access unit per picture: start code
// 00 00 00 01 before every NAL unit, real NAL headers, and payloads that
// record what was encoded instead of coded samples. Payload bytes are
// escaped with emulation-prevention bytes (00 00 03) and end with the
// rbsp stop byte 0x80, so any Annex-B splitter sees well-formed NAL units.
//
// NAL units
//   H.264 (1-byte header, nal_ref_idc 3): SPS 0x67, PPS 0x68, IDR slice 0x65,
//         non-IDR slice 0x61.
//   HEVC (2-byte header, layer 0, temporal id 1): VPS 0x40 0x01, SPS 0x42 0x01,
//         PPS 0x44 0x01, IDR_W_RADL slice 0x26 0x01, TRAIL_R slice 0x02 0x01.
// An access unit is [parameter sets] slice. Parameter sets (VPS for HEVC, then
// SPS, then PPS) precede the slice only when asked for: when the picture was
// encoded with NV_ENC_PIC_FLAG_OUTPUT_SPSPPS, or on every IDR picture when the
// codec configuration sets repeatSPSPPS; never when it sets disableSPSPPS.
// The header promises no more, so neither the first picture of a session nor
// the first one after a change of size gets them unasked.
//
// Payload after the NAL header, before escaping, integers big-endian:
//   slice:         "VLTS" u8 version(1) u8 codec u8 flags(bit 0: IDR) u8 0
//                  u32 encodeWidth u32 encodeHeight
//                  u32 averageBitRate u32 maxBitRate u32 vbvBufferSize
//                  u32 frameRateNum u32 frameRateDen
//                  u64 frameNumber u64 digest
//   parameter set: "VLTP" u8 version(1) u8 codec u8 kind(0 VPS, 1 SPS, 2 PPS) u8 0
//                  u32 encodeWidth u32 encodeHeight
// `codec` is 1 for H.264 and 2 for HEVC (the VideoCodec values). The sizes,
// bitrates and frame rate are the session's values in force for that picture
// (after any reconfiguration). `frameNumber` counts the session's pictures
// from 0. `digest` is regionDigest over the encoded input region: the top-left
// encodeWidth x encodeHeight pixels (4 bytes each) of the registered input, at
// its registered pitch, read after every earlier operation of the stream
// (the render-done wait among them) had completed.
//
// IDR pictures: the first picture of a session, a picture encoded with
// NV_ENC_PIC_FLAG_FORCEIDR, the first picture after a reconfiguration with
// forceIDR or resetEncoder, the picture type IDR when picture-type decision is
// off (enablePTD 0), and every idrPeriod-th picture (idrPeriod, or gopLength
// when idrPeriod is 0; never with NVENC_INFINITE_GOPLENGTH).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace velto::standin {

// What one picture of the stand-in's bitstream records.
struct EncodedPicture {
  uint32_t codec = 0;  // 1 H.264, 2 HEVC
  bool idr = false;
  bool parameterSets = false;  // its access unit carries the full parameter-set group
  uint32_t width = 0;          // encode size
  uint32_t height = 0;
  uint32_t averageBitRate = 0;
  uint32_t maxBitRate = 0;
  uint32_t vbvBufferSize = 0;
  uint32_t frameRateNum = 0;
  uint32_t frameRateDen = 0;
  uint64_t frameNumber = 0;
  uint64_t digest = 0;

  bool operator==(const EncodedPicture& other) const;
  bool operator!=(const EncodedPicture& other) const { return !(*this == other); }
};

// For test failure messages.
std::ostream& operator<<(std::ostream& out, const EncodedPicture& picture);

// Parses a concatenation of access units (one frame's bitstream, or a whole
// dumped stream) into its pictures, in order. False, with a reason in
// `error` when it is not null, for anything that is not exactly the format
// above: missing start code, unknown NAL type, bad magic or length, a
// parameter-set group that is incomplete, out of order, disagrees with its
// slice or is not followed by one.
bool parseBitstream(const void* data, size_t size, std::vector<EncodedPicture>& pictures,
                    std::string* error = nullptr);

// Follows a stream picture by picture as a decoder must: a picture can be
// decoded only with parameter sets of its own size, received with it or
// before it.
class StreamFollower {
 public:
  // Takes the next pictures of the stream, in order. False, with the reason
  // in `error` when it is not null, at the first picture that a decoder could
  // not decode: a stream that does not begin with an IDR picture carrying
  // parameter sets, a picture of another size than the parameter sets in
  // force (a size change without new parameter sets), or parameter sets of a
  // new size on a picture that is not an IDR picture. A refused picture
  // changes nothing.
  bool follow(const std::vector<EncodedPicture>& pictures, std::string* error = nullptr);

 private:
  bool started_ = false;
  uint32_t width_ = 0;  // size of the parameter sets in force
  uint32_t height_ = 0;
};

// Appends the access unit of `picture` to `out`.
void writeAccessUnit(const EncodedPicture& picture, std::vector<uint8_t>& out);

// A 64-bit hash of `rows` rows of `rowBytes` bytes, `pitch` bytes apart (FNV-1a
// style, eight bytes a step). Equal regions give equal digests; a changed
// byte, row order or region size changes it (short of a hash collision).
uint64_t regionDigest(const uint8_t* base, size_t pitch, size_t rowBytes, size_t rows);

}  // namespace velto::standin
