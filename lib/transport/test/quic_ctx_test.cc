/*
 * Exercises the connection and stream contexts without a network, on connections built from null
 * pointers. The first tests fill the stream list by hand and ask for lookups and handshake state.
 * The later ones keep a shared reference to a queue, destroy its owner and check that the queue
 * then refuses messages.
 */
#include "quic/quic_ctx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace velto::remote {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<QuicStreamCtx> streamOf(StreamType type, uint64_t id, bool done) {
  auto stream = std::make_unique<QuicStreamCtx>(false);
  stream->type = type;
  stream->id = id;
  stream->handshakeDone = done;
  return stream;
}

TEST(QuicCtx, FindsTheFirstStreamOfATypeAndSkipsEmptySlots) {
  QuicConnCtx conn(nullptr, nullptr);
  EXPECT_EQ(findStreamByType(&conn, STREAM_TYPE_VIDEO), nullptr);
  EXPECT_EQ(findStreamByType(nullptr, STREAM_TYPE_VIDEO), nullptr);
  conn.streams.push_back(nullptr);
  conn.streams.push_back(streamOf(STREAM_TYPE_VIDEO, 8, true));
  conn.streams.push_back(streamOf(STREAM_TYPE_VIDEO, 12, true));
  ASSERT_NE(findStreamByType(&conn, STREAM_TYPE_VIDEO), nullptr);
  EXPECT_EQ(findStreamByType(&conn, STREAM_TYPE_VIDEO)->id, 8u);
  // Removes id 8 at index 1; the empty slot stays at index 0, so the search must pass it again to
  // reach id 12.
  conn.streams.erase(conn.streams.begin() + 1);
  EXPECT_EQ(findStreamByType(&conn, STREAM_TYPE_VIDEO)->id, 12u);
  EXPECT_EQ(findStreamByType(&conn, STREAM_TYPE_UPSTREAM), nullptr);
}

TEST(QuicCtx, ConnectionIsReadyOnlyWhenEveryExpectedTypeFinishedItsHandshake) {
  QuicConnCtx conn(nullptr, nullptr);
  // Without streams the expected types are missing, which counts as not ready.
  EXPECT_FALSE(checkIfAllStreamsCompletedHandshake(&conn));
  conn.streams.push_back(streamOf(STREAM_TYPE_UPSTREAM, 0, true));
  conn.streams.push_back(streamOf(STREAM_TYPE_DOWNSTREAM, 4, true));
  conn.streams.push_back(streamOf(STREAM_TYPE_VIDEO, 8, false));
  EXPECT_FALSE(checkIfAllStreamsCompletedHandshake(&conn));
  // The first stream of a type decides, as the senders find it.
  conn.streams.push_back(streamOf(STREAM_TYPE_VIDEO, 12, true));
  EXPECT_FALSE(checkIfAllStreamsCompletedHandshake(&conn));
  // Index 2 is video stream 8, the first of its type; its flag alone held the result back.
  conn.streams[2]->handshakeDone = true;
  EXPECT_TRUE(checkIfAllStreamsCompletedHandshake(&conn));
  EXPECT_EQ(kExpectedStreams, (std::vector<StreamType>{STREAM_TYPE_UPSTREAM, STREAM_TYPE_DOWNSTREAM, STREAM_TYPE_VIDEO}));
}

TEST(QuicCtx, DestroyingAStreamReleasesASenderThatWaitsInItsQueue) {
  auto stream = std::make_unique<QuicStreamCtx>(true);
  // This reference keeps the queue alive after the stream is gone, so the sender and the last
  // check still have a valid object.
  std::shared_ptr<quic::MessageQueue> queue = stream->sendQueue;
  for (int i = 0; i < 8; ++i) {
    uint32_t id = 0;
    ASSERT_TRUE(queue->tryEnqueue("m", id));
  }
  // The eight messages above fill the queue, so this ninth one has to wait.
  auto sender = std::async(std::launch::async, [queue] {
    uint32_t id = 0;
    return queue->tryEnqueue("waits", id);
  });
  // The stream may go only once the sender is waiting; destroyed earlier, the queue would refuse
  // the message at once and the release of a waiting sender would go untested.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (queue->getWaitingSenders() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(queue->getWaitingSenders(), 1u);

  stream.reset();
  const bool released = sender.wait_for(20s) == std::future_status::ready;
  if (!released) queue->clear();  // lets the sender go, so the test ends
  ASSERT_TRUE(released);
  EXPECT_FALSE(sender.get());
  uint32_t id = 0;
  EXPECT_FALSE(queue->tryEnqueue("late", id));
}

TEST(QuicCtx, DestroyingAConnectionClosesItsDatagramQueue) {
  auto conn = std::make_unique<QuicConnCtx>(nullptr, nullptr);
  std::shared_ptr<quic::MessageQueue> datagrams = conn->datagramQueue;
  EXPECT_EQ(conn->minDatagramSize, 0u);
  // Even forceEnqueue must fail once the connection is destroyed.
  conn.reset();
  uint32_t id = 0;
  EXPECT_FALSE(datagrams->forceEnqueue("late", id));
}

}  // namespace
}  // namespace velto::remote
