#include "message_delivery.h"

#include <utility>

namespace velto::remote {

MessageDelivery::~MessageDelivery() {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void MessageDelivery::push(std::unique_ptr<DownstreamMessage> message) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push(std::move(message));
  }
  cv.notify_all();
}

void MessageDelivery::start(std::weak_ptr<TransportClient::Delegate> target) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(mutex);
    delegate = std::move(target);
    stopRequested = false;
    if (delivering) {
      cv.notify_all();
      return;
    }
    ended = std::move(thread);
  }
  // It has left its loop: this waits at most for its last instructions.
  if (ended.joinable()) ended.join();
  std::lock_guard<std::mutex> lock(mutex);
  delivering = true;
  // Made under the mutex, which the thread takes first: it never sees the
  // handle half assigned.
  thread = std::thread([self = shared_from_this()]() mutable {
    self->run();
    // Its last use of the shared state: were this the last reference, the
    // destructor runs here, on this thread, and detaches it.
    self.reset();
  });
}

void MessageDelivery::stop() {
  std::thread running;
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopRequested = true;
    cv.notify_all();
    // From inside a callback: the thread checks the request as soon as the
    // callback returns.
    if (thread.get_id() == std::this_thread::get_id()) return;
    running = std::move(thread);
  }
  if (running.joinable()) running.join();
}

size_t MessageDelivery::queued() {
  std::lock_guard<std::mutex> lock(mutex);
  return messages.size();
}

bool MessageDelivery::stopping() {
  std::lock_guard<std::mutex> lock(mutex);
  return stopRequested;
}

void MessageDelivery::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    // Without a living delegate, queued messages wait for the next start
    // rather than satisfy this wait over and over.
    cv.wait(lock, [this] { return stopRequested || (!messages.empty() && !delegate.expired()); });
    if (stopRequested) break;
    // Asked for each message: a start from inside the callback may have
    // given another delegate.
    std::shared_ptr<TransportClient::Delegate> app = delegate.lock();
    if (!app) continue;
    std::unique_ptr<DownstreamMessage> message = std::move(messages.front());
    messages.pop();
    lock.unlock();
    app->onMessageReceived(std::move(message));
    // Released unlocked: its destructor may call back into the transport.
    app.reset();
    lock.lock();
  }
  delivering = false;
}

}  // namespace velto::remote
