/*
 * Pins down properties of the generated protobuf messages that a schema change could break without
 * a compile error. The tests build messages in memory and look at their serialized bytes, their
 * descriptors, or the values read from unset fields. They share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "velto_remote.pb.h"

namespace velto::remote {
namespace {

// The empty check comes first, as there is no first byte to look at otherwise.
bool beginsWithDigit(const std::string& bytes) { return !bytes.empty() && bytes[0] >= '0' && bytes[0] <= '9'; }

TEST(Schema, UpstreamRecordNeverBeginsWithAnAsciiDigit) {
  std::vector<UpstreamRecord> records;
  records.emplace_back();
  records.back().mutable_message();  // empty message, no time
  // 0x30 and 0x39 are the codes of '0' and '9', as 0x35 and 48 below are of '5' and '0'. Digits
  // thus occur as field values, and the test shows that none becomes the first byte.
  for (uint64_t time : {uint64_t{1}, uint64_t{0x30}, uint64_t{0x39}, ~uint64_t{0}}) {
    UpstreamRecord withTime;
    withTime.set_messagetime(time);
    withTime.mutable_message()->set_message_id(0x35);
    withTime.mutable_message()->mutable_media_events()->set_request_video_bitrate(5000000);
    withTime.mutable_message()->add_client_frame_metrics()->set_video_size(48);
    records.push_back(withTime);

    UpstreamRecord timeOnly;
    timeOnly.set_messagetime(time);
    records.push_back(timeOnly);
  }
  for (const UpstreamRecord& record : records) {
    const std::string bytes = record.SerializeAsString();
    // The record with just an empty message must also yield bytes: a submessage that is set is
    // written even without content.
    ASSERT_FALSE(bytes.empty());
    EXPECT_FALSE(beginsWithDigit(bytes)) << "first byte " << int(uint8_t(bytes[0]));
  }
}

TEST(Schema, MetricsRecordsHaveDistinctDescriptorIndices) {
  EXPECT_NE(ClientFrameMetrics::descriptor()->index(), HostFrameMetrics::descriptor()->index());
  // index() counts within the enclosing message, or within the file for a top-level type. Both
  // types must be top-level for their indices to be comparable.
  EXPECT_EQ(ClientFrameMetrics::descriptor()->containing_type(), nullptr);
  EXPECT_EQ(HostFrameMetrics::descriptor()->containing_type(), nullptr);
  // Adding or removing a field fails here until the count is updated.
  EXPECT_EQ(ClientFrameMetrics::descriptor()->field_count(), 24);
  EXPECT_EQ(HostFrameMetrics::descriptor()->field_count(), 20);
}

TEST(Schema, PresenceAndDefaultsTheLibraryRelyOn) {
  DownstreamMessage down;
  EXPECT_FALSE(down.has_video());
  down.mutable_video();
  EXPECT_TRUE(down.has_video());  // even an empty Video selects the video stream

  Video video;
  // Reading an unset submessage gives its default instance, so the chain needs no presence check.
  EXPECT_EQ(video.metadata().rendered_frame_id(), 0u);
  EXPECT_EQ(video.metadata().upstream_message_id(), 0u);

  UpstreamMessage up;
  EXPECT_FALSE(up.media_events().request_sync_frame());
  EXPECT_EQ(up.media_events().request_video_bitrate(), 0u);

  EXPECT_EQ(HostFrameMetrics().ByteSizeLong(), 0u);
  EXPECT_EQ(ClientFrameMetrics().ByteSizeLong(), 0u);
}

TEST(Schema, BitstreamsAreBinarySafe) {
  Video video;
  // The explicit length keeps the zero byte; without it the string would end after \xff.
  const std::string binary("\xff\x00\xfe\x80", 4);
  video.set_encoded_bitstream(binary);
  Video parsed;
  const std::string bytes = video.SerializeAsString();
  ASSERT_TRUE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(parsed.encoded_bitstream(), binary);
}

}  // namespace
}  // namespace velto::remote
