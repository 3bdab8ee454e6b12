#include "quic/message_queue.h"

#include <utility>

namespace velto::remote::quic {

std::atomic<uint32_t> MessageQueue::messageCounter_{0};

MessageQueue::MessageQueue(bool blocking) : blocking(blocking) {}

MessageQueue::~MessageQueue() {
  std::unique_lock<std::mutex> lock(mutex);
  closed = true;
  roomCv.notify_all();
  // The wait releases the mutex, so the woken senders can take it, see the closed flag and count
  // themselves out.
  sendersGoneCv.wait(lock, [this] { return waitingSenders == 0; });
}

void MessageQueue::appendLocked(std::string&& data, uint32_t& id) {
  id = ++messageCounter_;
  entries.emplace(std::move(data), id);
}

bool MessageQueue::tryEnqueue(std::string&& data, uint32_t& id, bool mayWait) {
  std::unique_lock<std::mutex> lock(mutex);
  if (!closed && entries.size() >= kCapacity) {
    if (!blocking || !mayWait) return false;
    ++waitingSenders;
    roomCv.wait(lock, [this] { return closed || entries.size() < kCapacity; });
    if (--waitingSenders == 0 && closed) sendersGoneCv.notify_all();
  }
  if (closed) return false;
  appendLocked(std::move(data), id);
  return true;
}

bool MessageQueue::forceEnqueue(std::string&& data, uint32_t& id) {
  std::lock_guard<std::mutex> lock(mutex);
  while (entries.size() >= kCapacity) {
    entries.pop();
    roomCv.notify_one();
  }
  if (closed) return false;
  appendLocked(std::move(data), id);
  return true;
}

bool MessageQueue::dequeue(std::string& data, uint32_t& id) {
  std::lock_guard<std::mutex> lock(mutex);
  if (entries.empty()) return false;
  data = std::move(entries.front().data);
  id = entries.front().id;
  entries.pop();
  roomCv.notify_one();
  return !data.empty();
}

bool MessageQueue::isEmpty() {
  std::lock_guard<std::mutex> lock(mutex);
  return entries.empty();
}

void MessageQueue::clear() {
  // Declared before the lock, so it is destroyed after the unlock and the strings are freed
  // without holding up other threads.
  std::queue<InternalQueueType, std::deque<InternalQueueType>> dropped;
  std::lock_guard<std::mutex> lock(mutex);
  entries.swap(dropped);
  roomCv.notify_all();
  closed = true;
}

uint32_t MessageQueue::getSize() {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(entries.size());
}

uint32_t MessageQueue::getWaitingSenders() {
  std::lock_guard<std::mutex> lock(mutex);
  return waitingSenders;
}

}  // namespace velto::remote::quic
