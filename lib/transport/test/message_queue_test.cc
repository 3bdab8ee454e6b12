#include "quic/message_queue.h"

#include <gtest/gtest.h>

#include "child_process.h"
#include "hang_guard.h"

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace velto::remote::quic {
namespace {

using namespace std::chrono_literals;

using velto::test::finishWithinHangGuard;
using velto::test::kHangGuard;

TEST(MessageQueue, NonBlockingRefusesTheNinthWithoutTouchingIt) {
  MessageQueue queue(false);
  uint32_t previous = 0;
  for (int i = 0; i < 8; ++i) {
    uint32_t id = 0;
    ASSERT_TRUE(queue.tryEnqueue(std::string("m") + std::to_string(i), id));
    if (i > 0) {
      EXPECT_EQ(id, previous + 1);
    }
    previous = id;
  }
  EXPECT_EQ(queue.getSize(), 8u);
  EXPECT_EQ(queue.getCapacity(), 8u);

  std::string ninth = "ninth";
  uint32_t id = 12345;
  EXPECT_FALSE(queue.tryEnqueue(std::move(ninth), id));
  EXPECT_EQ(ninth, "ninth");
  EXPECT_EQ(id, 12345u);

  // The refused message took no id: the next accepted one follows on.
  std::string out;
  ASSERT_TRUE(queue.dequeue(out, id));
  EXPECT_EQ(out, "m0");
  ASSERT_TRUE(queue.tryEnqueue("tenth", id));
  EXPECT_EQ(id, previous + 1);
}

TEST(MessageQueue, BlockingSenderWaitsUntilADequeueMakesRoom) {
  // A sender that is never woken would hang the test in its future's
  // destructor, after any failed check too.
  finishWithinHangGuard("a sender waiting for a dequeue", [] {
    MessageQueue queue(true);
    uint32_t last = 0;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.tryEnqueue("x", last));

    std::promise<void> entered;
    auto sender = std::async(std::launch::async, [&] {
      entered.set_value();
      uint32_t id = 0;
      const bool ok = queue.tryEnqueue("ninth", id);
      return std::make_pair(ok, id);
    });
    entered.get_future().wait();
    // Whether or not the sender is already waiting, it cannot finish while full.
    EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);

    std::string out;
    uint32_t id = 0;
    ASSERT_TRUE(queue.dequeue(out, id));
    const auto [ok, ninthId] = sender.get();
    EXPECT_TRUE(ok);
    EXPECT_EQ(ninthId, last + 1);
    EXPECT_EQ(queue.getSize(), 8u);
  });
}

// Fills `queue` and starts a sender that must wait for room.
std::future<bool> startBlockedSender(MessageQueue& queue) {
  uint32_t id = 0;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(queue.tryEnqueue("x", id));
  return std::async(std::launch::async, [&queue] {
    uint32_t senderId = 0;
    return queue.tryEnqueue("waits", senderId);
  });
}

TEST(MessageQueue, ClearFailsWaitingSenderAndClosesForGood) {
  finishWithinHangGuard("a sender waiting when the queue is cleared", [] {
    MessageQueue queue(true);
    uint32_t id = 0;
    auto sender = startBlockedSender(queue);
    queue.clear();
    EXPECT_FALSE(sender.get());

    EXPECT_EQ(queue.getSize(), 0u);
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_FALSE(queue.tryEnqueue("late", id));
    EXPECT_FALSE(queue.forceEnqueue("late", id));
    std::string out;
    EXPECT_FALSE(queue.dequeue(out, id));
  });
}

// Waits, with a guard against hangs, until `queue` has `n` waiting senders.
bool awaitWaitingSenders(MessageQueue& queue, uint32_t n) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (queue.getWaitingSenders() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MessageQueue, DestructionReleasesWaitingSendersSafely) {
  // The destructor waits for the senders, and a sender's future waits for
  // it when destroyed: a regression would hang either wait.
  finishWithinHangGuard("destroying a queue with waiting senders", [] {
    auto queue = std::make_unique<MessageQueue>(true);
    uint32_t id = 0;
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue->tryEnqueue("x", id));
    MessageQueue* raw = queue.get();
    std::vector<std::future<bool>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::async(std::launch::async, [raw] {
        uint32_t senderId = 0;
        return raw->tryEnqueue("waits", senderId);
      }));
    }
    ASSERT_TRUE(awaitWaitingSenders(*raw, 3));
    queue.reset();  // under ASan/TSan a sender touching the freed queue fails here
    for (auto& sender : senders) EXPECT_FALSE(sender.get());
  });
}

TEST(MessageQueue, ForceEnqueueDropsTheOldest) {
  MessageQueue queue(false);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 9; ++i) {
    uint32_t id = 0;
    ASSERT_TRUE(queue.forceEnqueue("m" + std::to_string(i), id));
    ids.push_back(id);
  }
  EXPECT_EQ(queue.getSize(), 8u);
  for (int i = 1; i < 9; ++i) {
    std::string out;
    uint32_t id = 0;
    ASSERT_TRUE(queue.dequeue(out, id));
    EXPECT_EQ(out, "m" + std::to_string(i));
    EXPECT_EQ(id, ids[i]);
  }
  EXPECT_TRUE(queue.isEmpty());
}

TEST(MessageQueue, ForceEnqueueMakesRoomForAWaitingSender) {
  // A sender that is never woken would hang the test in its future's
  // destructor, after any failed check too.
  finishWithinHangGuard("a sender waiting for room", [] {
    MessageQueue queue(true);
    uint32_t id = 0;
    auto sender = startBlockedSender(queue);
    ASSERT_TRUE(awaitWaitingSenders(queue, 1));
    // Drops one, appends one: still full, so the sender keeps waiting...
    ASSERT_TRUE(queue.forceEnqueue("forced", id));
    std::string out;
    ASSERT_TRUE(queue.dequeue(out, id));  // ...until a dequeue.
    EXPECT_TRUE(sender.get());
  });
}

TEST(MessageQueue, DequeueOfEmptyQueueAndOfEmptyEntry) {
  MessageQueue queue(false);
  std::string out = "untouched";
  uint32_t id = 99;
  EXPECT_FALSE(queue.dequeue(out, id));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(id, 99u);

  uint32_t emptyId = 0;
  ASSERT_TRUE(queue.tryEnqueue(std::string(), emptyId));
  EXPECT_FALSE(queue.dequeue(out, id));  // consumed, but reported as nothing to send
  EXPECT_TRUE(queue.isEmpty());
  EXPECT_EQ(id, emptyId);
}

TEST(MessageQueue, IdsAreOneCounterAcrossQueues) {
  MessageQueue a(false);
  MessageQueue b(true);
  uint32_t first = 0;
  ASSERT_TRUE(a.tryEnqueue("a", first));
  for (uint32_t i = 1; i < 6; ++i) {
    uint32_t id = 0;
    ASSERT_TRUE((i % 2 ? b.tryEnqueue("b", id) : a.forceEnqueue("a", id)));
    EXPECT_EQ(id, first + i);
  }
}

TEST(MessageQueue, FirstIdOfAProcessIsOne) {
  const auto result = velto::test::runInChild({}, [] {
    MessageQueue queue(false);
    uint32_t id = 0;
    _exit(queue.tryEnqueue("first", id) && id == 1 ? 0 : 1);
  });
  EXPECT_EQ(result.exitCode, 0);
}

TEST(MessageQueue, ConcurrentSendersAndConsumerLoseNothing) {
  MessageQueue queue(true);
  constexpr int kSenders = 4;
  constexpr int kPerSender = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&queue, s] {
      for (int i = 0; i < kPerSender; ++i) {
        uint32_t id = 0;
        ASSERT_TRUE(queue.tryEnqueue(std::to_string(s) + ":" + std::to_string(i), id));
      }
    });
  }
  std::vector<int> nextPerSender(kSenders, 0);
  uint32_t lastId = 0;
  for (int received = 0; received < kSenders * kPerSender;) {
    std::string out;
    uint32_t id = 0;
    if (!queue.dequeue(out, id)) {
      std::this_thread::yield();
      continue;
    }
    const int s = std::stoi(out.substr(0, out.find(':')));
    EXPECT_EQ(std::stoi(out.substr(out.find(':') + 1)), nextPerSender[s]++);
    if (received > 0) {
      EXPECT_GT(id, lastId);  // ids rise in queue order
    }
    lastId = id;
    ++received;
  }
  for (auto& t : senders) t.join();
}

}  // namespace
}  // namespace velto::remote::quic
