/*
 * Tests countParsedObjects, which counts from the raw bytes the objects that parsing would create,
 * and parseBounded, which refuses input with too many of them. Small helpers write protobuf wire
 * format by hand, so that cases can hold bytes no serializer would produce. Well-formed cases
 * compare the walker's count with a number in the table and with a count taken from the really
 * parsed message. Malformed cases require the walker and the parser to refuse the same bytes. The
 * last two tests cover the early stop and the exact limit.
 */
#include "bounded_parse.h"

#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "velto_remote.pb.h"

namespace velto::remote {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// A bound that no case reaches. It is one below the maximum because a stopped walk returns the
// bound plus one, which must still fit in size_t.
constexpr size_t kNoStop = std::numeric_limits<size_t>::max() - 1;

// Base-128 encoding, lowest seven bits first, with the high bit set on each byte but the last. 300
// becomes AC 02: 300 & 0x7f is 0x2c, plus 0x80 gives AC, and 300 >> 7 leaves 2. Zero still yields
// one byte.
std::string varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// The field number sits above the three bits of the wire type: field 3 with type 2 is 3 * 8 + 2 =
// 26, the byte 1A. It is widened first so that the shift cannot drop high bits of a large number.
std::string tag(uint32_t field, uint32_t wireType) { return varint(uint64_t{field} << 3 | wireType); }

// The length counts the body's bytes alone, so an empty body gives a tag and a zero: delimited(3,
// "") is 1A 00.
std::string delimited(uint32_t field, const std::string& body) {
  return tag(field, 2) + varint(body.size()) + body;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// What the parser made of the bytes, counted from the parsed message: the
// oracle the walker's count is held against.
size_t unknownObjects(const UnknownFieldSet& set) {
  size_t n = 0;
  for (int i = 0; i < set.field_count(); ++i) {
    const UnknownField& field = set.field(i);
    // A group is one object itself plus whatever it contains, at any depth; an unknown field of
    // another type counts one.
    n += 1 + (field.type() == UnknownField::TYPE_GROUP ? unknownObjects(field.group()) : 0);
  }
  return n;
}

// The message passed in is not counted, only what hangs below it: its unknown fields, and each
// submessage as one plus its own contents.
size_t parsedObjects(const Message& message) {
  const Reflection& reflection = *message.GetReflection();
  size_t n = unknownObjects(reflection.GetUnknownFields(message));
  std::vector<const FieldDescriptor*> fields;
  // Lists only fields that are present, so an unset submessage is not counted, while one that is
  // set but empty is.
  reflection.ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection.FieldSize(message, field); ++i) {
        n += 1 + parsedObjects(reflection.GetRepeatedMessage(message, field, i));
      }
    } else {
      n += 1 + parsedObjects(reflection.GetMessage(message, field));
    }
  }
  return n;
}

std::optional<size_t> count(const Descriptor& type, const std::string& bytes, size_t stopAbove = kNoStop) {
  return countParsedObjects(type, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), stopAbove);
}

// Holds 2 + 2 * views objects: the video, its metadata, and two for each view. The bitstream adds
// bytes but no object.
DownstreamMessage videoWithViews(int views, size_t bitstreamBytes) {
  DownstreamMessage m;
  Video& video = *m.mutable_video();
  video.set_encoded_bitstream(std::string(bitstreamBytes, 'v'));
  video.set_key_frame(true);
  Metadata& metadata = *video.mutable_metadata();
  metadata.set_rendered_frame_id(7);
  for (int i = 0; i < views; ++i) metadata.add_views()->mutable_rgb_frame()->set_width(640);
  return m;
}

// Calling a mutable accessor is enough to make a submessage present, so the ones left without
// values are still serialized, with length zero, and counted.
UpstreamMessage clientMetrics() {
  UpstreamMessage m;
  m.set_message_id(3);
  ClientFrameMetrics& full = *m.add_client_frame_metrics();
  full.set_rendered_frame_id(1);
  full.mutable_graphics_client_perf_info();
  full.mutable_graphics_session_compositor_timing_data()->set_vsync_t(5);
  full.mutable_graphics_session_client_timing_data();
  m.add_client_frame_metrics()->mutable_graphics_client_perf_info()->set_dropped_frames(2);
  m.add_client_frame_metrics();
  m.mutable_media_events()->set_request_sync_frame(true);
  return m;
}

// All the start tags of field 9, then as many end tags, so each group encloses the next. Depth 2
// is 4B 4B 4C 4C and counts two objects, since the messages used here do not know field 9.
std::string nestedGroups(int depth) { return repeat(tag(9, 3), depth) + repeat(tag(9, 4), depth); }

struct WellFormedCase {
  const char* name;
  const Descriptor* type;
  std::string bytes;
  // Expected count, worked out by hand and without the top-level message.
  size_t objects;
};

class WellFormedFrames : public ::testing::TestWithParam<WellFormedCase> {};

// The count is what the parser then holds, and the bytes parse.
TEST_P(WellFormedFrames, CountWhatTheParserCreates) {
  const WellFormedCase& c = GetParam();
  EXPECT_EQ(count(*c.type, c.bytes), c.objects);
  // The type is known only through its descriptor, so the message is made from the generated
  // prototype; New passes ownership to the caller.
  const std::unique_ptr<Message> parsed(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
  ASSERT_TRUE(parsed->ParseFromString(c.bytes));
  EXPECT_EQ(parsedObjects(*parsed), c.objects);
}

// Some totals traced: ClientMetricsNestedByHand is 50 entries of one record and three submessages,
// 50 * 4 = 200. EmptyViews is the video, its metadata and 300 views. UnknownFields has five at the
// top, namely 99, 98, 97, 96 and field 2 sent as a varint, then the known submessage 3 and the
// unknown field 50 inside it, which makes seven.
INSTANTIATE_TEST_SUITE_P(
    Cases, WellFormedFrames,
    ::testing::Values(
        WellFormedCase{"Empty", DownstreamMessage::descriptor(), "", 0},
        WellFormedCase{"ScalarsOnly", UpstreamMessage::descriptor(), tag(1, 0) + varint(77), 0},
        // Video, its metadata, and a view with its frame for each of three.
        WellFormedCase{"VideoWithViews", DownstreamMessage::descriptor(),
                       videoWithViews(3, 1000).SerializeAsString(), 8},
        // The bitstream is skipped, not read: it counts nothing.
        WellFormedCase{"BigBitstream", DownstreamMessage::descriptor(),
                       videoWithViews(0, 16u * 1024 * 1024).SerializeAsString(), 2},
        WellFormedCase{"EmptyHostMetrics", DownstreamMessage::descriptor(),
                       repeat(delimited(3, ""), 1000), 1000},
        // Three records with four, two and one objects, and the media events.
        WellFormedCase{"ClientMetricsWithNested", UpstreamMessage::descriptor(),
                       clientMetrics().SerializeAsString(), 8},
        // Each entry of empty nested messages, written out by hand.
        WellFormedCase{"ClientMetricsNestedByHand", UpstreamMessage::descriptor(),
                       repeat(delimited(2, delimited(22, "") + delimited(23, "") + delimited(24, "")), 50), 200},
        WellFormedCase{"EmptyViews", DownstreamMessage::descriptor(),
                       delimited(1, delimited(2, repeat(delimited(1, ""), 300))), 302},
        // Unknown numbers of each wire type, and a known number of a wire
        // type not its own: each kept as an unknown field.
        WellFormedCase{"UnknownFields", UpstreamMessage::descriptor(),
                       tag(99, 0) + varint(1) + tag(98, 1) + std::string(8, 'x') + delimited(97, "abc") +
                           tag(96, 5) + std::string(4, 'y') + tag(2, 0) + varint(5) +
                           delimited(3, tag(50, 0) + varint(1)),
                       7},
        WellFormedCase{"UnknownGroup", DownstreamMessage::descriptor(),
                       tag(9, 3) + tag(1, 0) + varint(1) + tag(2, 5) + std::string(4, 'z') + tag(9, 4), 3},
        WellFormedCase{"GroupsAsDeepAsTheParserAllows", DownstreamMessage::descriptor(), nestedGroups(100), 100}),
    [](const ::testing::TestParamInfo<WellFormedCase>& info) { return info.param.name; });

struct MalformedCase {
  const char* name;
  std::string bytes;
};

class MalformedFrames : public ::testing::TestWithParam<MalformedCase> {};

// The walk stops without reading past the bytes, and the parser refuses
// them too: the walk is no stricter than the parser.
TEST_P(MalformedFrames, AreRefusedAsTheParserRefusesThem) {
  const MalformedCase& c = GetParam();
  // A copy of exactly the bytes, so that a read past them shows under ASan.
  const std::vector<uint8_t> bytes(c.bytes.begin(), c.bytes.end());
  EXPECT_EQ(countParsedObjects(*DownstreamMessage::descriptor(), bytes.data(), bytes.size(), kNoStop), std::nullopt);
  DownstreamMessage message;
  EXPECT_FALSE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_FALSE(parseBounded(message, bytes.data(), bytes.size()));
}

// Several cases break a nested boundary, not the end of the input. In NestedPastItsMessage the
// outer message is cut to the five bytes 12 06 0A 00 0A: the inner length claims six while three
// remain. In GroupOpenAtTheEndOfItsMessage the end tag does follow, but outside the message in
// which the group was opened, so it cannot close it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedFrames,
    ::testing::Values(MalformedCase{"TagNeverEnds", std::string("\xff\xff\xff", 3)},
                      MalformedCase{"TagZero", delimited(3, "") + std::string(1, '\0')},
                      MalformedCase{"VarintNeverEnds", tag(50, 0) + "\x80\x80"},
                      MalformedCase{"LengthPastTheEnd", tag(1, 2) + varint(10) + "abc"},
                      MalformedCase{"HugeLength", tag(1, 2) + varint(0xffffffffu) + "abc"},
                      MalformedCase{"NestedPastItsMessage",
                                    delimited(1, delimited(2, repeat(delimited(1, ""), 3)).substr(0, 5))},
                      MalformedCase{"Fixed64Truncated", tag(50, 1) + "1234567"},
                      MalformedCase{"Fixed32Truncated", delimited(3, tag(20, 5) + "123")},
                      MalformedCase{"WireTypeSix", tag(50, 6) + varint(1)},
                      MalformedCase{"WireTypeSeven", tag(50, 7)},
                      MalformedCase{"StrayGroupEnd", delimited(3, "") + tag(9, 4)},
                      MalformedCase{"GroupNeverEnds", tag(9, 3) + tag(1, 0) + varint(1)},
                      MalformedCase{"GroupEndsWithAnotherNumber", tag(9, 3) + tag(8, 4)},
                      MalformedCase{"GroupOpenAtTheEndOfItsMessage", delimited(3, tag(9, 3)) + tag(9, 4)},
                      MalformedCase{"GroupsDeeperThanTheParserAllows", nestedGroups(101)}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

TEST(CountParsedObjects, StopsOncePastTheBound) {
  const std::string entries = repeat(delimited(3, ""), 50);
  EXPECT_EQ(count(*DownstreamMessage::descriptor(), entries, 50), 50u);
  // One more than the bound is the sign of too many: the result tells "over 49" from "exactly 49"
  // but not by how much.
  EXPECT_EQ(count(*DownstreamMessage::descriptor(), entries, 49), 50u);
  // What follows the point where it stopped is not read.
  EXPECT_EQ(count(*DownstreamMessage::descriptor(), entries + "\xff", 10), 11u);
  // Each entry is three objects, the record and its two submessages. With a bound of 4 the walk
  // stops at the fifth, inside the second entry, so the bound also holds in the middle of a nested
  // message.
  const std::string nested = repeat(delimited(2, delimited(22, "") + delimited(23, "")), 10);
  EXPECT_EQ(count(*UpstreamMessage::descriptor(), nested, 4), 5u);
}

TEST(ParseBounded, ParsesUpToTheBoundAndRefusesOneMore) {
  DownstreamMessage atBound;
  // Each empty entry is exactly one object, so the message lands on the limit itself.
  for (size_t i = 0; i < kMaxParsedObjects; ++i) atBound.add_host_frame_metrics();
  const std::string bytes = atBound.SerializeAsString();
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());

  DownstreamMessage parsed;
  ASSERT_TRUE(parseBounded(parsed, data, bytes.size()));
  EXPECT_EQ(static_cast<size_t>(parsed.host_frame_metrics_size()), kMaxParsedObjects);

  // Serialized messages can be joined: the appended bytes add one more entry to the same repeated
  // field, one object past the limit.
  const std::string over = bytes + delimited(3, "");
  DownstreamMessage refused;
  // Filled beforehand to show that a refusal leaves the target as it was; a parse into it would
  // have cleared the audio first.
  refused.mutable_audio()->set_frame_number(4);
  EXPECT_FALSE(parseBounded(refused, reinterpret_cast<const uint8_t*>(over.data()), over.size()));
  EXPECT_EQ(refused.audio().frame_number(), 4u);
  EXPECT_EQ(refused.host_frame_metrics_size(), 0);
}

}  // namespace
}  // namespace velto::remote
