/*
 * Feeds a HandshakeUnitReader one read after another and checks the status and the bytes taken
 * from each, then the finished message and what the reader still holds. A unit is a four-byte
 * little-endian length and that many bytes, with 1024 as the largest length accepted. The table's
 * rows cut their reads out of prefix() and body() strings, so a unit can be split, overlong or
 * negative. The remaining tests cover single-byte reads, reset(), and the layout that
 * makeHandshakeUnit produces.
 */
#include "quic/stream_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::remote {
namespace {

using Status = HandshakeUnitReader::Status;

// Encodes the length by hand, so a row can claim one that is negative or does not match the bytes
// after it. The unsigned cast gives negative values fixed bits to shift: -1 becomes four 0xff
// bytes, 1025 (0x401) becomes 01 04 00 00.
std::string prefix(int32_t n) {
  const auto u = static_cast<uint32_t>(n);
  return {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff), static_cast<char>((u >> 16) & 0xff),
          static_cast<char>((u >> 24) & 0xff)};
}

// A shorter body is the start of a longer one: body(5) is "abcde" and body(10).substr(5) carries
// on with "fghij". The split rows rely on this.
std::string body(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

struct Step {
  std::string read;
  Status status;
  // Counts bytes of this read alone, not of the unit so far. In BodyShortThenRest the second read
  // has nine bytes, of which five finish the body and "tail" is left to the caller.
  size_t consumed;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::string message;  // expected after the last step when it completes
  // Bytes kept inside the reader: 14 (4 + 10) when a ten-byte message came in pieces, but 0 when a
  // whole unit came in one read or was refused.
  size_t heldAfter;
};

class HandshakeUnitReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(HandshakeUnitReaderTable, FeedsReadsInOrder) {
  const Case& c = GetParam();
  HandshakeUnitReader reader;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    const auto result = reader.feed(reinterpret_cast<const uint8_t*>(step.read.data()), step.read.size());
    EXPECT_EQ(result.status, step.status) << "step " << i;
    EXPECT_EQ(result.consumed, step.consumed) << "step " << i;
  }
  // The last step alone decides whether a message is expected. Its read belongs to the test
  // parameter, so those bytes are still alive here even if message() points into them.
  if (c.steps.back().status == Status::kComplete) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.message()), reader.messageSize()), c.message);
  } else {
    EXPECT_EQ(reader.message(), nullptr);
    EXPECT_EQ(reader.messageSize(), 0u);
  }
  EXPECT_EQ(reader.held(), c.heldAfter);
}

// A completed unit takes only its own bytes, 7 of the 10 in FollowedByMessageBytes, while a
// refused one takes the whole read and leaves nothing held. RefusedThenValid reuses the reader
// without reset().
INSTANTIATE_TEST_SUITE_P(
    Units, HandshakeUnitReaderTable,
    ::testing::Values(
        Case{"EmptyMessage", {{prefix(0), Status::kComplete, 4}}, "", 0},
        Case{"LargestMessage", {{prefix(1024) + body(1024), Status::kComplete, 1028}}, body(1024), 0},
        Case{"OneAboveLargest", {{prefix(1025) + body(1025), Status::kTooBig, 1029}}, "", 0},
        // A length above the largest is refused at once, as too small while
        // its bytes have not all come.
        Case{"AboveLargestBeforeItsBytes", {{prefix(1025) + body(1024), Status::kTooSmall, 1028}}, "", 0},
        Case{"Negative", {{prefix(-1) + body(8), Status::kTooSmall, 12}}, "", 0},
        Case{"MostNegative", {{prefix(INT32_MIN), Status::kTooSmall, 4}}, "", 0},
        Case{"FollowedByMessageBytes", {{prefix(3) + "abcXYZ", Status::kComplete, 7}}, "abc", 0},
        Case{"BodyShortThenRest",
             {{prefix(10) + body(5), Status::kIncomplete, 9}, {body(10).substr(5) + "tail", Status::kComplete, 5}},
             body(10),
             14},
        Case{"PrefixSplit",
             {{prefix(2).substr(0, 1), Status::kIncomplete, 1},
              {prefix(2).substr(1, 2), Status::kIncomplete, 2},
              {prefix(2).substr(3) + "hi!", Status::kComplete, 3}},
             "hi",
             6},
        Case{"ShortReadOnly", {{prefix(5).substr(0, 3), Status::kIncomplete, 3}}, "", 3},
        Case{"SplitPrefixTooBig",
             {{prefix(1025).substr(0, 2), Status::kIncomplete, 2},
              {prefix(1025).substr(2) + body(1025), Status::kTooBig, 1027}},
             "",
             0},
        Case{"SplitPrefixTooBigBeforeItsBytes",
             {{prefix(1025).substr(0, 2), Status::kIncomplete, 2}, {prefix(1025).substr(2) + "x", Status::kTooSmall, 3}},
             "",
             0},
        Case{"SplitPrefixNegative",
             {{prefix(-7).substr(0, 3), Status::kIncomplete, 3}, {prefix(-7).substr(3), Status::kTooSmall, 1}},
             "",
             0},
        Case{"RefusedThenValid",
             {{prefix(2000), Status::kTooSmall, 4}, {prefix(1) + "z", Status::kComplete, 5}},
             "z",
             0}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HandshakeUnitReader, ByteByByteUnitFollowedByMessageBytes) {
  const std::string unit = makeHandshakeUnit("request");
  HandshakeUnitReader reader;
  // Stops one byte short: "request" makes a unit of 4 + 7 = 11 bytes, so ten reads stay incomplete
  // and the eleventh byte arrives together with "frame".
  for (size_t i = 0; i + 1 < unit.size(); ++i) {
    const auto result = reader.feed(reinterpret_cast<const uint8_t*>(&unit[i]), 1);
    ASSERT_EQ(result.status, Status::kIncomplete) << i;
    ASSERT_EQ(result.consumed, 1u);
  }
  const std::string last = unit.substr(unit.size() - 1) + "frame";
  const auto result = reader.feed(reinterpret_cast<const uint8_t*>(last.data()), last.size());
  ASSERT_EQ(result.status, Status::kComplete);
  EXPECT_EQ(result.consumed, 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.message()), reader.messageSize()), "request");
}

TEST(HandshakeUnitReader, ResetDropsHeldBytes) {
  HandshakeUnitReader reader;
  const std::string partial = prefix(4) + "ab";
  reader.feed(reinterpret_cast<const uint8_t*>(partial.data()), partial.size());
  ASSERT_EQ(reader.held(), 6u);
  // If "ab" stayed held, the reader would still want two bytes and take them from the next unit's
  // prefix.
  reader.reset();
  EXPECT_EQ(reader.held(), 0u);
  const std::string unit = makeHandshakeUnit("cd");
  const auto result = reader.feed(reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
  ASSERT_EQ(result.status, Status::kComplete);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.message()), reader.messageSize()), "cd");
}

TEST(MakeHandshakeUnit, PrefixIsLittleEndianLength) {
  // 0x0102 is 258, whose two low bytes differ, so a swapped byte order would show.
  const std::string unit = makeHandshakeUnit(body(0x0102));
  ASSERT_EQ(unit.size(), 4u + 0x0102);
  // The explicit size keeps the two zero bytes; without it the string would end at the first of
  // them.
  EXPECT_EQ(unit.substr(0, 4), std::string("\x02\x01\x00\x00", 4));
  EXPECT_EQ(unit.substr(4), body(0x0102));
}

}  // namespace
}  // namespace velto::remote
