// Bounded FIFO of outgoing byte strings between sending threads and the QUIC
// engine's processing thread. Each accepted entry takes an id from one
// process-wide counter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <queue>
#include <string>

namespace velto::remote::quic {

class MessageQueue {
 public:
  struct InternalQueueType {
    InternalQueueType(std::string&& bytes, uint32_t messageId)
        : data(std::move(bytes)), id(messageId) {}
    std::string data;
    uint32_t id;
  };

  // A blocking queue makes tryEnqueue wait for room; a non-blocking one
  // refuses at once when full.
  explicit MessageQueue(bool blocking);

  // Closes the queue, wakes every waiting sender and waits until each has
  // left tryEnqueue, so a sender never touches a destroyed queue.
  ~MessageQueue();

  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends `data` with a fresh id stored in `id`. When full, waits
  // (blocking, unless `mayWait` is false) or returns false. False once
  // closed. On false `data` is left untouched and `id` is not written.
  bool tryEnqueue(std::string&& data, uint32_t& id, bool mayWait = true);

  // Drops the oldest entries while full, then appends. False only when closed.
  bool forceEnqueue(std::string&& data, uint32_t& id);

  // Moves the oldest entry out and wakes one waiting sender. Returns false
  // for an empty queue (arguments untouched) and for an entry with no bytes.
  bool dequeue(std::string& data, uint32_t& id);

  bool isEmpty();

  // Drops every entry and closes the queue for good.
  void clear();

  uint32_t getSize();
  // Senders currently waiting for room in tryEnqueue.
  uint32_t getWaitingSenders();
  uint32_t getCapacity() const { return kCapacity; }

 private:
  static constexpr uint32_t kCapacity = 8;

  void appendLocked(std::string&& data, uint32_t& id);

  static std::atomic<uint32_t> messageCounter_;

  const bool blocking;
  std::mutex mutex;
  std::queue<InternalQueueType, std::deque<InternalQueueType>> entries;
  std::condition_variable roomCv;
  bool closed = false;
  // Senders inside tryEnqueue's wait; the destructor waits for them to leave.
  uint32_t waitingSenders = 0;
  std::condition_variable sendersGoneCv;
};

}  // namespace velto::remote::quic
