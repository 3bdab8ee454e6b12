/*
 * Exercises the framing layer of the QUIC transport: a frame is a 4-byte little-endian length
 * followed by that many payload bytes. Most tests push chunks into readRawProtoMessagesFromBuffer,
 * which hands each completed payload to a callback, and then compare the recorded payloads with
 * what was framed. Bytes of an unfinished frame stay in an accumulator per stream, so the tests
 * also watch its capacity, the sum over all streams, and what releasing or clearing does to both.
 * The last group checks the sending side, serialize, and that its output passes back through the
 * reader.
 */
#include "quic_transport_base.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "velto_remote.pb.h"

namespace velto::remote {
namespace {

using Clock = QuicTransportBase::Clock;

// Owns a copy of the payload, because the callback gets only a raw pointer and a size.
struct Delivered {
  std::string payload;
  Clock::time_point frameStart;
};

class Reassembly : public ::testing::Test {
 protected:
  // Feeds `bytes` as one chunk of `stream`; returns the call's result.
  bool feed(uint32_t stream, const std::string& bytes) {
    // The reader takes a mutable pointer, hence the copy. It dies when feed returns, so whatever a
    // later chunk is to complete must have been stored by `base`.
    std::string copy = bytes;
    return base.readRawProtoMessagesFromBuffer(stream, copy.data(), copy.size(), onFrame);
  }

  static std::string frame(const std::string& payload) {
    const uint32_t n = static_cast<uint32_t>(payload.size());
    std::string out;
    // Lowest byte first: a payload of 300 bytes (0x12c) gets the header 2c 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(n >> shift));
    return out + payload;
  }

  QuicTransportBase base;
  std::vector<Delivered> delivered;
  // feed reads this member at each call, so a test can swap in another callback before it feeds.
  QuicTransportBase::FrameCallback onFrame = [this](uint8_t* payload, size_t size, Clock::time_point start) {
    delivered.push_back({std::string(reinterpret_cast<char*>(payload), size), start});
    return true;
  };
};

TEST_F(Reassembly, TwoFramesInOneChunk) {
  ASSERT_TRUE(feed(1, frame("first") + frame("second")));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, "first");
  EXPECT_EQ(delivered[1].payload, "second");
  // Between frames the accumulator is back at its idle state: no bytes held and no announced size.
  // A leftover in either would shift the start of the next frame.
  EXPECT_TRUE(base.getAccumulator(1)->buffer.empty());
  EXPECT_EQ(base.getAccumulator(1)->expectedSize, 0u);
}

TEST_F(Reassembly, HeaderSplitAcrossChunks) {
  // Both splits fall inside the 4-byte header, so the first chunk cannot yet tell the frame's
  // size.
  for (size_t split : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(split);
    // Both rounds share the fixture and stream 7, so the second also shows that the first left
    // nothing behind in the accumulator.
    delivered.clear();
    const std::string bytes = frame("payload");
    ASSERT_TRUE(feed(7, bytes.substr(0, split)));
    EXPECT_TRUE(delivered.empty());
    const Clock::time_point beforeSecond = Clock::now();
    ASSERT_TRUE(feed(7, bytes.substr(split)));
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].payload, "payload");
    // The frame's time is taken when its header is complete, here in the second chunk, not when
    // its first byte came.
    EXPECT_GE(delivered[0].frameStart, beforeSecond);
  }
}

TEST_F(Reassembly, OneBytePerChunkDeliversOnceWithHeaderTime) {
  const std::string bytes = frame(std::string(100, 'z'));
  ASSERT_TRUE(feed(3, bytes.substr(0, 4)));
  const Clock::time_point afterHeader = Clock::now();
  for (size_t i = 4; i < bytes.size(); ++i) {
    // Checked before each byte is fed, the last included: bytes 4 to 102 must deliver nothing, and
    // byte 103 completes the frame.
    EXPECT_TRUE(delivered.empty());
    ASSERT_TRUE(feed(3, bytes.substr(i, 1)));
  }
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, std::string(100, 'z'));
  // The time stays that of the header, although the payload took 100 more calls to arrive.
  EXPECT_LE(delivered[0].frameStart, afterHeader);
}

TEST_F(Reassembly, ZeroLengthFrameThenNextHeader) {
  // A zero-length frame is nothing but four zero bytes. It must still reach the callback once,
  // with size 0, and the reader must take the very next byte as a new header.
  ASSERT_TRUE(feed(1, frame("") + frame("after")));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, "");
  EXPECT_EQ(delivered[1].payload, "after");
}

TEST_F(Reassembly, ChunkCompletingOneFrameAndStartingTheNext) {
  const std::string second = frame("second frame");
  // The 6 extra bytes are the second frame's header and 2 of its 12 payload bytes; they must
  // survive until the next call brings the other 10.
  ASSERT_TRUE(feed(1, frame("first") + second.substr(0, 6)));
  ASSERT_EQ(delivered.size(), 1u);
  ASSERT_TRUE(feed(1, second.substr(6)));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[1].payload, "second frame");
}

TEST_F(Reassembly, StreamsInterleaveWithoutMixing) {
  const std::string a = frame("stream one");
  const std::string b = frame("stream two");
  // Stream 1 stops one byte into its payload and stream 2 in the middle of its header, so a shared
  // buffer or size would corrupt both.
  ASSERT_TRUE(feed(1, a.substr(0, 5)));
  ASSERT_TRUE(feed(2, b.substr(0, 2)));
  ASSERT_TRUE(feed(1, a.substr(5)));
  ASSERT_TRUE(feed(2, b.substr(2)));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, "stream one");
  EXPECT_EQ(delivered[1].payload, "stream two");
}

TEST_F(Reassembly, ClearDropsPartialFrames) {
  // Header plus 5 of 15 payload bytes. Had they survived the clear, the 9 bytes of the next frame
  // would count as payload, making 14 of 15, and nothing would be delivered.
  ASSERT_TRUE(feed(1, frame("never delivered").substr(0, 9)));
  base.clearAccumulator();
  ASSERT_TRUE(feed(1, frame("fresh")));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload, "fresh");
}

TEST_F(Reassembly, EachStreamKeepsItsAccumulatorUntilCleared) {
  // Holding the pointers keeps the old accumulators alive, so a new one cannot get the same
  // address and the inequality checks below mean something.
  const std::shared_ptr<QuicTransportBase::Accumulator> one = base.getAccumulator(1);
  const std::shared_ptr<QuicTransportBase::Accumulator> two = base.getAccumulator(2);
  EXPECT_NE(one, two);
  // Going back to stream 1 after stream 2, asking twice in a row, then switching again covers a
  // changed stream as well as a repeated one.
  EXPECT_EQ(base.getAccumulator(1), one);
  EXPECT_EQ(base.getAccumulator(1), one);
  EXPECT_EQ(base.getAccumulator(2), two);
  // A released stream's next bytes start a fresh accumulator.
  base.releaseAccumulator(2);
  const std::shared_ptr<QuicTransportBase::Accumulator> again = base.getAccumulator(2);
  EXPECT_NE(again, two);
  EXPECT_EQ(base.getAccumulator(1), one);
  base.clearAccumulator();
  // Not the one the last lookup found, though a caller still holds it.
  EXPECT_NE(base.getAccumulator(2), again);
  EXPECT_NE(base.getAccumulator(1), one);
}

TEST_F(Reassembly, RefusesNullEmptyAndMissingCallback) {
  velto::test::LogCapture logs;
  char byte = 0;
  EXPECT_FALSE(base.readRawProtoMessagesFromBuffer(1, nullptr, 4, onFrame));
  EXPECT_FALSE(base.readRawProtoMessagesFromBuffer(1, &byte, 0, onFrame));
  // One line for each of the two refusals, so neither goes unlogged nor is logged twice.
  EXPECT_EQ(logs.count("readRawProtoMessagesFromBuffer("), 2u);
  EXPECT_TRUE(logs.contains(kLogError, "Empty buffered passed to method!"));
  EXPECT_FALSE(base.readRawProtoMessagesFromBuffer(1, &byte, 1, {}));
  EXPECT_TRUE(logs.contains(kLogError, "ProtoMessage callback should be set in order for method to work!"));
}

TEST_F(Reassembly, OversizedAnnouncementIsRefusedUntilCleared) {
  velto::test::LogCapture logs;
  // The smallest size that must be refused. The other case is the largest a header can hold, where
  // adding the 4 header bytes in 32 bits would wrap round to 3.
  const uint32_t tooBig = QuicTransportBase::kMaxFramePayload + 1;
  for (uint32_t announced : {tooBig, 0xffffffffu}) {
    SCOPED_TRACE(announced);
    std::string header;
    for (int shift = 0; shift < 32; shift += 8) header.push_back(static_cast<char>(announced >> shift));
    EXPECT_FALSE(feed(5, header + "some payload"));
    EXPECT_TRUE(logs.contains(kLogError, "above the limit"));
    // The stream's boundaries are lost: even a well-formed frame is dropped.
    EXPECT_FALSE(feed(5, frame("dropped")));
    // A refused announcement must not have made the buffer grow to the announced size.
    EXPECT_LT(base.getAccumulator(5)->buffer.capacity(), size_t{1} << 20);
    // Other streams are unaffected.
    ASSERT_TRUE(feed(6, frame("other")));
    base.clearAccumulator();
    ASSERT_TRUE(feed(5, frame("after clear")));
  }
  // Each of the two rounds delivers "other" and then "after clear", so index 1 is the first
  // round's frame after the clear. "dropped" appears nowhere.
  ASSERT_EQ(delivered.size(), 4u);
  EXPECT_EQ(delivered[1].payload, "after clear");
}

TEST_F(Reassembly, LargestAllowedFrameIsDelivered) {
  const std::string payload(QuicTransportBase::kMaxFramePayload, 'v');
  const std::string bytes = frame(payload);
  const size_t chunk = 64 * 1024;
  // The last chunk is shorter, as substr stops at the end of the string.
  for (size_t off = 0; off < bytes.size(); off += chunk) ASSERT_TRUE(feed(9, bytes.substr(off, chunk)));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload.size(), payload.size());
}

// Builds the length alone, so that a test can announce more than it sends.
std::string header(uint32_t announced) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(announced >> shift));
  return out;
}

TEST_F(Reassembly, BufferGrowsWithTheBytesThatArriveNotWithTheAnnouncement) {
  const uint32_t announced = QuicTransportBase::kMaxFramePayload;
  ASSERT_TRUE(feed(1, header(announced) + std::string(1000, 'a')));
  auto acc = base.getAccumulator(1);
  // Only 1004 bytes have come, so the capacity must stay small although the largest frame is
  // announced.
  EXPECT_LT(acc->buffer.capacity(), size_t{64} * 1024);
  // The total counts capacity, not bytes in use; with one stream the two figures must agree
  // exactly.
  EXPECT_EQ(base.bufferedBytes(), acc->buffer.capacity());

  // Arriving in chunks, the buffer never holds more than twice what came,
  // nor more than the frame.
  const std::string chunk(256 * 1024, 'b');
  size_t arrived = 4 + 1000;
  // The strict comparison leaves at least one byte missing, so the frame cannot complete inside
  // the loop and the final feed is never empty.
  while (arrived + chunk.size() < 4 + size_t{announced}) {
    ASSERT_TRUE(feed(1, chunk));
    arrived += chunk.size();
    ASSERT_LE(acc->buffer.capacity(), 2 * arrived);
    ASSERT_EQ(base.bufferedBytes(), acc->buffer.capacity());
  }
  ASSERT_TRUE(feed(1, std::string(4 + announced - arrived, 'c')));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].payload.size(), announced);
  // A frame this large does not keep its buffer; a small one does.
  EXPECT_EQ(acc->buffer.capacity(), 0u);
  EXPECT_EQ(base.bufferedBytes(), 0u);
  ASSERT_TRUE(feed(1, frame(std::string(1000, 'd'))));
  // 1004 is the 4-byte header plus 1000 payload bytes: the buffer holds both, and its capacity
  // still counts in the total after delivery.
  EXPECT_GE(acc->buffer.capacity(), 1004u);
  EXPECT_EQ(base.bufferedBytes(), acc->buffer.capacity());
}

TEST_F(Reassembly, ReleasingAStreamFreesItsPartialFrameOnly) {
  ASSERT_TRUE(feed(1, header(1 << 20) + std::string(100000, 'x')));
  const std::string other = frame("on the other stream");
  ASSERT_TRUE(feed(2, other.substr(0, 10)));
  const size_t second = base.getAccumulator(2)->buffer.capacity();
  // Stream 1 holds at least 100004 bytes, header included, on top of the second stream's buffer.
  ASSERT_GT(base.bufferedBytes(), second + 100000);

  base.releaseAccumulator(1);
  EXPECT_EQ(base.bufferedBytes(), second);
  base.releaseAccumulator(1);  // a stream without bytes, or released already
  base.releaseAccumulator(99);
  EXPECT_EQ(base.bufferedBytes(), second);

  ASSERT_TRUE(feed(2, other.substr(10)));
  // Later bytes under the released id start a new frame.
  ASSERT_TRUE(feed(1, frame("fresh")));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].payload, "on the other stream");
  EXPECT_EQ(delivered[1].payload, "fresh");
}

TEST_F(Reassembly, AReleaseInsideTheCallbackEndsTheChunk) {
  onFrame = [this](uint8_t* payload, size_t size, Clock::time_point start) {
    delivered.push_back({std::string(reinterpret_cast<char*>(payload), size), start});
    // Releases the stream whose chunk is still being read, so the reader must not go on using that
    // accumulator once the callback returns.
    base.releaseAccumulator(4);
    return true;
  };
  // Reading ends after "one" but the call still succeeds; "two" and the partial frame are
  // discarded with the stream.
  ASSERT_TRUE(feed(4, frame("one") + frame("two") + header(1 << 20) + "partial"));
  ASSERT_EQ(delivered.size(), 1u);
  // Zero also shows that the partial frame did not open a new accumulator after the release.
  EXPECT_EQ(base.bufferedBytes(), 0u);
}

TEST(ReassemblyLimit, HoldsALargestFrameOnEachStreamTypeAndOneMore) {
  QuicTransportBase base;
  std::vector<size_t> sizes;
  const QuicTransportBase::FrameCallback onFrame = [&](uint8_t*, size_t size, Clock::time_point) {
    sizes.push_back(size);
    return true;
  };
  std::string bytes = header(QuicTransportBase::kMaxFramePayload) + std::string(QuicTransportBase::kMaxFramePayload, 'f');
  auto feed = [&](uint32_t stream, size_t from, size_t to) {
    return base.readRawProtoMessagesFromBuffer(stream, &bytes[from], to - from, onFrame);
  };
  // Every byte but the last of a largest frame, on four streams at once.
  const size_t chunk = 1024 * 1024;
  for (uint32_t stream = 0; stream < 16; stream += 4) {
    // `off + 1` keeps the loop from sending an empty range, which the reader would refuse, when
    // only the withheld last byte remains.
    for (size_t off = 0; off + 1 < bytes.size(); off += chunk) {
      ASSERT_TRUE(feed(stream, off, std::min(off + chunk, bytes.size() - 1))) << stream;
    }
  }
  EXPECT_FALSE(base.bufferLimitExceeded());
  EXPECT_LE(base.bufferedBytes(), QuicTransportBase::kMaxBufferedBytes);
  // One byte for each stream now completes all four frames, which shows that none was damaged
  // while the others filled up.
  for (uint32_t stream = 0; stream < 16; stream += 4) ASSERT_TRUE(feed(stream, bytes.size() - 1, bytes.size()));
  EXPECT_EQ(sizes, std::vector<size_t>(4, QuicTransportBase::kMaxFramePayload));
  EXPECT_EQ(base.bufferedBytes(), 0u);
}

TEST(ReassemblyLimit, PassingTheConnectionsLimitRefusesEveryStreamUntilCleared) {
  const size_t limit = 1024 * 1024;
  QuicTransportBase base(limit);
  size_t frames = 0;
  const QuicTransportBase::FrameCallback onFrame = [&](uint8_t*, size_t, Clock::time_point) {
    ++frames;
    return true;
  };
  // Takes the string by value because the reader needs a mutable pointer.
  auto feed = [&](uint32_t stream, std::string bytes) {
    return base.readRawProtoMessagesFromBuffer(stream, bytes.data(), bytes.size(), onFrame);
  };
  // 419434 bytes: the header and two fifths of the limit. Two such parts fit, and the announced 1
  // MiB leaves both frames unfinished.
  const std::string part = header(1 << 20) + std::string(limit * 2 / 5, 'p');

  velto::test::LogCapture logs;
  ASSERT_TRUE(feed(1, part));
  ASSERT_TRUE(feed(2, part));
  // Doubling stops short of the limit: what fits is taken.
  ASSERT_TRUE(feed(1, std::string(limit / 10, 'p')));
  EXPECT_FALSE(base.bufferLimitExceeded());
  EXPECT_FALSE(logs.contains(kLogError, "above its limit"));
  // Stream 1 now needs 524291 bytes and stream 2 would need 629149, together more than the 1048576
  // allowed.
  EXPECT_FALSE(feed(2, std::string(limit / 5, 'p')));
  EXPECT_TRUE(base.bufferLimitExceeded());
  EXPECT_TRUE(logs.contains(kLogError, "Stream 2 needs"));
  EXPECT_EQ(logs.count("above its limit of 1048576 bytes"), 1u);
  EXPECT_LE(base.bufferedBytes(), limit);

  // Until the disconnection clears them, nothing more is taken.
  EXPECT_FALSE(feed(1, std::string(10, 'p')));
  // A whole frame on a stream that held nothing is refused too: the limit belongs to the
  // connection, not to the stream that passed it.
  EXPECT_FALSE(feed(3, header(2) + "ok"));
  EXPECT_EQ(frames, 0u);
  // Still one line, so the refusals that follow the first are silent and cannot flood the log.
  EXPECT_EQ(logs.count("above its limit"), 1u);

  base.clearAccumulator();
  EXPECT_FALSE(base.bufferLimitExceeded());
  EXPECT_EQ(base.bufferedBytes(), 0u);
  ASSERT_TRUE(feed(3, header(2) + "ok"));
  EXPECT_EQ(frames, 1u);
}

TEST(Framing, SerializeWritesLittleEndianLengthThenMessage) {
  EXPECT_EQ(QuicTransportBase::serialize(UpstreamMessage()), std::string(4, '\0'));

  Video video;
  video.set_encoded_bitstream(std::string(297, 'b'));  // tag + 2-byte length + 297 = 300 bytes
  ASSERT_EQ(video.ByteSizeLong(), 300u);
  const std::string framed = QuicTransportBase::serialize(video);
  // The explicit length 4 is needed, as a plain literal would end at its first zero byte. 300 is
  // 0x012c, so 2c comes first.
  EXPECT_EQ(framed.substr(0, 4), std::string("\x2c\x01\x00\x00", 4));
  EXPECT_EQ(framed.substr(4), video.SerializeAsString());

  // Nested messages of a video frame's size: the same bytes as the
  // message's own serialization, under the length of all of them.
  DownstreamMessage frame;
  frame.mutable_video()->set_encoded_bitstream(std::string(400000, 'v'));
  frame.mutable_video()->mutable_metadata()->set_rendered_frame_id(12345678901ull);
  frame.mutable_video()->set_bitrate(20000000);
  frame.add_host_frame_metrics()->set_rendered_frame_id(3);
  const std::string whole = QuicTransportBase::serialize(frame);
  const std::string expected = frame.SerializeAsString();
  ASSERT_EQ(whole.size(), 4 + expected.size());
  const uint32_t n = static_cast<uint32_t>(expected.size());
  EXPECT_EQ(whole.substr(0, 4), std::string({static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                             static_cast<char>(n >> 24)}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print 400 kB of binary.
  EXPECT_TRUE(whole.substr(4) == expected);
}

TEST(Framing, SerializedMessagesReassembleAndParse) {
  QuicTransportBase base;
  DownstreamMessage sent;
  sent.mutable_video()->set_encoded_bitstream("frame");
  sent.mutable_video()->mutable_metadata()->set_rendered_frame_id(77);
  // The empty message adds only a zero length, so the reader has to parse a payload of size 0 as a
  // message with no fields set.
  std::string stream = QuicTransportBase::serialize(sent) + QuicTransportBase::serialize(DownstreamMessage());
  std::vector<DownstreamMessage> received;
  ASSERT_TRUE(base.readRawProtoMessagesFromBuffer(
      3, stream.data(), stream.size(), [&](uint8_t* payload, size_t size, Clock::time_point) {
        DownstreamMessage message;
        const bool ok = message.ParseFromArray(payload, static_cast<int>(size));
        received.push_back(message);
        return ok;
      }));
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].video().metadata().rendered_frame_id(), 77u);
  EXPECT_FALSE(received[1].has_video());
}

TEST(Framing, ConcurrentStreamLookupAndClear) {
  // The map is shared by the engine's callbacks and the disconnection path.
  QuicTransportBase base;
  std::thread clearer([&] {
    for (int i = 0; i < 2000; ++i) base.clearAccumulator();
  });
  // Ids repeat every 7 lookups, so a lookup may find an entry, create one, or race with its
  // removal; it must return an accumulator in each case.
  for (uint32_t i = 0; i < 2000; ++i) EXPECT_NE(base.getAccumulator(i % 7), nullptr);
  clearer.join();
}

}  // namespace
}  // namespace velto::remote
