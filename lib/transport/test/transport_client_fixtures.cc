/*
 * Builds the messages that the client transport tests exchange and decodes what the server
 * received. Outgoing frames come from the transport's own serializer, while upstreamFrames reads
 * the 4-byte length header by itself, so the framing is checked against a second implementation.
 * ServerPeer's two readers take a snapshot of the recorded bytes and run it through that parser.
 */
#include "transport_client_fixtures.h"

#include <cstring>

#include "quic_transport_base.h"

namespace velto::test {

// The header is a little-endian length: 05 01 00 00 gives 0x0105, or 261 bytes. Since `at` never
// passes the end, the unsigned subtractions can't wrap.
std::vector<UpstreamMessage> upstreamFrames(const std::string& bytes) {
  std::vector<UpstreamMessage> messages;
  size_t at = 0;
  while (bytes.size() - at >= 4) {
    uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<uint8_t>(bytes[at + i]);
    if (bytes.size() - at - 4 < n) break;
    UpstreamMessage message;
    EXPECT_TRUE(message.ParseFromArray(bytes.data() + at + 4, static_cast<int>(n)));
    messages.push_back(message);
    at += 4 + n;
  }
  return messages;
}

namespace {

// A varint value of exactly `length` bytes (1 to 10).
uint64_t valueOfVarintLength(size_t length) {
  // A varint byte carries 7 bits, so length 2 gives 1 << 7 = 128, the smallest value that needs
  // two bytes.
  return length >= 10 ? UINT64_MAX : uint64_t{1} << (7 * (length - 1));
}

// Adds a metrics record that takes exactly `entry` bytes (4 to 13) of the
// message: tag, length and a body of one uint64 field.
void addRecordOfSize(UpstreamMessage& message, size_t entry) {
  message.add_client_frame_metrics()->set_upstream_message_sent_t(valueOfVarintLength(entry - 3));
}

}  // namespace

std::vector<UpstreamMessage> ServerPeer::streamMessages() { return upstreamFrames(events.snapshot().received[0]); }

std::vector<UpstreamMessage> ServerPeer::datagramMessages() {
  std::vector<UpstreamMessage> messages;
  for (const std::string& datagram : events.snapshot().datagrams) {
    const auto parsed = upstreamFrames(datagram);
    EXPECT_EQ(parsed.size(), 1u);
    messages.insert(messages.end(), parsed.begin(), parsed.end());
  }
  return messages;
}

UpstreamMessage upstream(uint32_t messageId, int metricsRecords) {
  UpstreamMessage message;
  message.set_message_id(messageId);
  for (int i = 0; i < metricsRecords; ++i) {
    auto* record = message.add_client_frame_metrics();
    record->set_upstream_message_id(messageId);
    record->set_rendered_frame_id(static_cast<uint32_t>(i + 1));
  }
  return message;
}

DownstreamMessage video(uint64_t renderedFrameId, size_t bitstreamSize, uint64_t upstreamMessageId) {
  DownstreamMessage message;
  auto* v = message.mutable_video();
  std::string bitstream(bitstreamSize, '\0');
  // The pattern (0, 131, 11, ...) repeats only after 251 bytes, so a piece that moved by another
  // distance shows.
  for (size_t i = 0; i < bitstreamSize; ++i) bitstream[i] = static_cast<char>(i * 131 % 251);
  v->set_encoded_bitstream(bitstream);
  v->mutable_metadata()->set_rendered_frame_id(renderedFrameId);
  v->mutable_metadata()->set_upstream_message_id(upstreamMessageId);
  return message;
}

DownstreamMessage audio(uint64_t frameNumber) {
  DownstreamMessage message;
  message.mutable_audio()->set_frame_number(frameNumber);
  message.mutable_audio()->set_encoded_bitstream("opus");
  return message;
}

std::string frameOf(const google::protobuf::Message& message) { return remote::QuicTransportBase::serialize(message); }

UpstreamMessage upstreamOfFrameSize(uint32_t messageId, size_t frameSize) {
  UpstreamMessage message;
  message.set_message_id(messageId);
  const size_t payload = frameSize - 4;
  size_t rest = payload - message.ByteSizeLong();
  // Leaving 4 to 16 bytes keeps the remainder fillable: 30 goes to 17, then 4; 29 goes to 16, and
  // a record of 4 leaves 12. A starting rest of 1 to 3 fits no record and fails the last check.
  while (rest >= 13 + 4) {
    addRecordOfSize(message, 13);
    rest -= 13;
  }
  if (rest > 13) {
    addRecordOfSize(message, 4);
    rest -= 4;
  }
  if (rest >= 4) addRecordOfSize(message, rest);
  EXPECT_EQ(message.ByteSizeLong(), payload);
  return message;
}

}  // namespace velto::test
