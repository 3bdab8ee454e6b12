#include "standin_bitstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velto::standin {
namespace {

EncodedPicture picture(uint32_t codec, bool idr, bool sets, uint32_t width, uint32_t height, uint64_t frame) {
  EncodedPicture p;
  p.codec = codec;
  p.idr = idr;
  p.parameterSets = sets;
  p.width = width;
  p.height = height;
  p.averageBitRate = 20000000;
  p.maxBitRate = 20000000;
  p.vbvBufferSize = 24000000;
  p.frameRateNum = 60;
  p.frameRateDen = 1;
  p.frameNumber = frame;
  p.digest = 0x0000000100000002ull;  // zero runs that need escaping
  return p;
}

TEST(StandinBitstreamTest, RoundTripsEveryField) {
  // 256 = 00 00 01 00 and 65536 = 00 01 00 00: raw, they would form start codes.
  const std::vector<EncodedPicture> stream = {
      picture(1, true, true, 256, 65536, 0),  picture(1, false, false, 2048, 1024, 1),
      picture(2, true, true, 1, 0, 2),        picture(2, false, false, 1920, 1080, 3),
      picture(2, true, false, 0x01000000, 3, 4),
  };
  std::vector<uint8_t> bytes;
  for (const EncodedPicture& p : stream) writeAccessUnit(p, bytes);

  std::vector<EncodedPicture> parsed;
  std::string error;
  ASSERT_TRUE(parseBitstream(bytes.data(), bytes.size(), parsed, &error)) << error;
  EXPECT_EQ(parsed, stream);
}

TEST(StandinBitstreamTest, NalUnitsFollowAnnexB) {
  std::vector<uint8_t> bytes;
  writeAccessUnit(picture(1, true, true, 256, 256, 0), bytes);
  // SPS, PPS, IDR slice: three start codes, and no other 00 00 0x triple.
  std::vector<uint8_t> headers;
  int startCodes = 0;
  for (size_t i = 0; i + 3 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] <= 2) {
      ASSERT_EQ(bytes[i + 2], 0) << "start-code prefix inside a payload at " << i;
      ASSERT_EQ(bytes[i + 3], 1);
      headers.push_back(bytes[i + 4]);
      ++startCodes;
      i += 3;
    }
  }
  EXPECT_EQ(startCodes, 3);
  EXPECT_EQ(headers, (std::vector<uint8_t>{0x67, 0x68, 0x65}));

  bytes.clear();
  writeAccessUnit(picture(2, false, false, 64, 64, 1), bytes);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes[4], 0x02);  // TRAIL_R
  EXPECT_EQ(bytes[5], 0x01);
}

TEST(StandinBitstreamTest, RejectsMalformedStreams) {
  std::vector<uint8_t> good;
  writeAccessUnit(picture(2, true, true, 64, 32, 0), good);
  std::vector<uint8_t> setsOnly;
  writeAccessUnit(picture(1, true, true, 64, 32, 0), setsOnly);
  setsOnly.resize(setsOnly.size() - 1);  // drop the slice's stop byte

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"no start code", {0x67, 1, 2, 3}},
      {"unknown NAL type", {0, 0, 0, 1, 0x6f, 'V', 'L', 'T', 'S', 0x80}},
      {"slice too short", {0, 0, 0, 1, 0x65, 'V', 'L', 'T', 'S', 1, 1, 1, 0, 0x80}},
      {"bad magic", {}},
      {"truncated", setsOnly},
      {"parameter sets without slice", {}},
      {"incomplete parameter sets", {}},
  };
  cases[4].bytes = good;
  cases[4].bytes[4 + 2 + 1] = 'X';  // "VLTP" of the VPS becomes "VXTP"
  {
    // VPS, SPS and PPS of an HEVC access unit, without the slice.
    std::vector<uint8_t> sets;
    writeAccessUnit(picture(2, true, true, 64, 32, 0), sets);
    std::vector<uint8_t> slice;
    writeAccessUnit(picture(2, true, false, 64, 32, 0), slice);
    sets.resize(sets.size() - slice.size());
    cases[6].bytes = sets;
    // Drop the VPS: SPS, PPS, slice. The three parameter sets have one size.
    const size_t vpsSize = sets.size() / 3;
    cases[7].bytes.assign(good.begin() + static_cast<std::ptrdiff_t>(vpsSize), good.end());
  }
  for (const Case& c : cases) {
    std::vector<EncodedPicture> parsed;
    std::string error;
    EXPECT_FALSE(parseBitstream(c.bytes.data(), c.bytes.size(), parsed, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(StandinBitstreamTest, FollowerRefusesWhatADecoderCouldNotDecode) {
  struct Case {
    const char* name;
    std::vector<EncodedPicture> stream;
    const char* refusal;  // part of the reason, or null when the stream is followed to its end
  };
  const std::vector<Case> cases = {
      {"start, same size, requested IDR",
       {picture(2, true, true, 64, 32, 0), picture(2, false, false, 64, 32, 1), picture(2, true, true, 64, 32, 2)},
       nullptr},
      {"size change with its parameter sets",
       {picture(2, true, true, 64, 32, 0), picture(2, true, true, 32, 16, 1), picture(2, false, false, 32, 16, 2)},
       nullptr},
      {"same parameter sets again on a non-IDR picture",
       {picture(1, true, true, 64, 32, 0), picture(1, false, true, 64, 32, 1)},
       nullptr},
      {"start without parameter sets", {picture(2, true, false, 64, 32, 0)}, "does not begin"},
      {"start on a non-IDR picture", {picture(2, false, true, 64, 32, 0)}, "does not begin"},
      {"size change without parameter sets",
       {picture(2, true, true, 64, 32, 0), picture(2, true, false, 32, 16, 1)},
       "size changes from 64x32 to 32x16 without parameter sets"},
      {"height change alone", {picture(1, true, true, 64, 32, 0), picture(1, true, false, 64, 16, 1)}, "size changes"},
      {"new size on a non-IDR picture",
       {picture(2, true, true, 64, 32, 0), picture(2, false, true, 32, 16, 1)},
       "non-IDR"},
  };
  for (const Case& c : cases) {
    StreamFollower follower;
    std::string error;
    EXPECT_EQ(follower.follow(c.stream, &error), c.refusal == nullptr) << c.name << ": " << error;
    if (c.refusal != nullptr) {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << c.name << ": " << error;
    }
  }

  // Fed frame by frame, it keeps the parameter sets in force from one call to the next.
  StreamFollower follower;
  ASSERT_TRUE(follower.follow({picture(2, true, true, 64, 32, 0)}));
  EXPECT_FALSE(follower.follow({picture(2, true, false, 32, 16, 1)}));
  EXPECT_TRUE(follower.follow({picture(2, false, false, 64, 32, 2)}));  // the refused picture changed nothing
}

TEST(StandinBitstreamTest, DigestCoversExactlyTheRegion) {
  // 5 pixels of 8-pixel rows: two 8-byte steps and a 4-byte tail per row.
  std::vector<uint8_t> image(4 * 8 * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  const uint64_t region = regionDigest(image.data(), 32, 20, 2);
  std::vector<uint8_t> changed = image;
  changed[32 * 2] ^= 1;  // third row: outside the region
  changed[20] ^= 1;      // first row, just past the region
  EXPECT_EQ(regionDigest(changed.data(), 32, 20, 2), region);
  for (size_t inside : {size_t{0}, size_t{19}, size_t{32 + 16}}) {
    std::vector<uint8_t> other = image;
    other[inside] ^= 0x80;
    EXPECT_NE(regionDigest(other.data(), 32, 20, 2), region) << inside;
  }
  // The same bytes with the rows swapped.
  std::vector<uint8_t> swapped = image;
  std::swap_ranges(swapped.begin(), swapped.begin() + 20, swapped.begin() + 32);
  EXPECT_NE(regionDigest(swapped.data(), 32, 20, 2), region);
}

}  // namespace
}  // namespace velto::standin
