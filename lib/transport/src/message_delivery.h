// The client's received downstream messages and the thread that hands them,
// one at a time and in order, to the application's delegate.
//
// Shared by the client transport and that thread. The application may call
// disconnect(), or destroy the transport, from inside onMessageReceived,
// that is on the delivery thread itself: what the thread touches once the
// callback has returned lives here, not in the transport, and no thread
// ever waits for itself. The thread is joined by whoever stops delivery
// from another thread, or by the next start; when it holds the last
// reference itself (its transport is gone), it is detached as it ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include "transport_client.h"
#include "velto_remote.pb.h"

namespace velto::remote {

class MessageDelivery : public std::enable_shared_from_this<MessageDelivery> {
 public:
  MessageDelivery() = default;
  // Joins a thread that has left its loop; on the delivery thread itself
  // (the last reference was its own), detaches it instead: it does nothing
  // more after this.
  ~MessageDelivery();

  MessageDelivery(const MessageDelivery&) = delete;
  MessageDelivery& operator=(const MessageDelivery&) = delete;

  // Queues a message for the delegate. Any thread; never waits for it.
  void push(std::unique_ptr<DownstreamMessage> message);

  // Hands the queued messages and those that follow to `delegate`. A
  // delivery thread that has not left its loop (stopped from inside a
  // callback that is still running) goes on, for this delegate; otherwise
  // an ended one is joined and a new one started. Messages wait while the
  // delegate is gone, without the thread spinning on them.
  void start(std::weak_ptr<TransportClient::Delegate> delegate);

  // No message reaches the delegate once this has returned; queued ones
  // wait for the next start. Waits for a callback in progress on another
  // thread and joins the thread; on the delivery thread itself, returns at
  // once, and the thread ends when the callback returns.
  void stop();

  // Messages not yet handed over.
  size_t queued();
  // Whether stop has been asked since the last start.
  bool stopping();

 private:
  void run();

  std::mutex mutex;
  std::condition_variable cv;
  // Under `mutex`, like the fields below it.
  std::queue<std::unique_ptr<DownstreamMessage>> messages;
  std::weak_ptr<TransportClient::Delegate> delegate;
  bool stopRequested = false;
  // The thread is in its loop: set by start, cleared by the thread as it
  // decides to end.
  bool delivering = false;
  std::thread thread;
};

}  // namespace velto::remote
