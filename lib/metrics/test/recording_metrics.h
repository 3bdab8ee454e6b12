// Fakes of the client and host metrics that record the events the
// transports report, for tests that check what a transport reported and when.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "metrics_storage_ifc.h"
#include "null_metrics.h"

namespace velto::test {

// Counts clearStorage calls; answers with `result`.
class RecordingStorage : public remote::MetricsStorageIfc {
 public:
  bool clearStorage() override {
    // One lock covers both the counter and the answer, so a clear on one thread cannot race with a
    // test that counts or sets the answer on another.
    std::lock_guard<std::mutex> lock(mutex);
    ++clears;
    // A clear is counted before it is answered, so one told false counts too.
    return result;
  }
  int clearCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return clears;
  }
  void setResult(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    result = value;
  }

 private:
  std::mutex mutex;
  int clears = 0;
  bool result = true;
};

// Holds the events of type `Events` under a lock and lets a test wait for a
// condition over them.
template <typename Events>
class EventLog {
 public:
  // `change` edits the events in place while the lock is held. It must not call record, waitFor or
  // snapshot on the same log, because std::mutex is not recursive.
  template <typename F>
  void record(F change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change(events);
    }
    // Notifies after the lock is released, so that a woken thread need not block on it at once. It
    // wakes all waiters because each may wait for a different condition.
    cv.notify_all();
  }
  // Waits until `pred` holds; false after `guard` (a hang guard only).
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::seconds guard = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex);
    // `pred` is tested before the first sleep, so events recorded before the call count as well.
    // It runs under the lock and must not call back into this log. At the timeout it is tested
    // once more, and that result is returned.
    return cv.wait_for(lock, guard, [&] { return pred(events); });
  }
  // Returns a copy, which later events do not change, so a test can examine it without the lock.
  Events snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  Events events;
};

struct ClientMetricsEvents {
  struct VideoReceived {
    uint64_t renderedFrameId;
    size_t videoSize;
    uint32_t upstreamMessageId;
    std::chrono::steady_clock::time_point receiveStart;
  };
  std::vector<uint32_t> upstreamMessagesSent;
  std::vector<VideoReceived> videoReceived;
};

class RecordingClientMetrics : public remote::NullClientMetrics, public EventLog<ClientMetricsEvents> {
 public:
  void UpstreamMessageSent(remote::UpstreamMessageId id) override {
    record([&](ClientMetricsEvents& e) { e.upstreamMessagesSent.push_back(id.value()); });
  }
  void VideoReceiveEnd(remote::RenderedFrameId frameId, size_t videoSize, remote::UpstreamMessageId messageId,
                       std::chrono::steady_clock::time_point receiveStart) override {
    record([&](ClientMetricsEvents& e) {
      // The braces fill VideoReceived by position, so their order must follow its field order.
      e.videoReceived.push_back({frameId.value(), videoSize, messageId.value(), receiveStart});
    });
  }
  // Null once a test sets hasStorage to false.
  remote::MetricsStorageIfc* getStorageInterface() override { return hasStorage ? &storage : nullptr; }

  // Read without a lock: set it before another thread can ask for the storage.
  bool hasStorage = true;
  RecordingStorage storage;
};

// Starts and ends go to separate lists, each in the order of recording. The order between a start
// and an end is not kept; renderedFrameId is what pairs them.
struct HostMetricsEvents {
  struct SentStart {
    uint64_t renderedFrameId;
    size_t videoSize;
    uint64_t targetDisplay;
  };
  struct SentEnd {
    uint64_t renderedFrameId;
    uint64_t packetsDropped;
  };
  std::vector<uint32_t> upstreamMessagesReceived;
  std::vector<SentStart> videoSentStart;
  std::vector<SentEnd> videoSentEnd;
};

class RecordingHostMetrics : public remote::NullHostMetrics, public EventLog<HostMetricsEvents> {
 public:
  void UpstreamMessageReceived(remote::UpstreamMessageId id) override {
    record([&](HostMetricsEvents& e) { e.upstreamMessagesReceived.push_back(id.value()); });
  }
  void VideoSentStart(remote::RenderedFrameId frameId, size_t videoSize, uint64_t targetDisplay) override {
    record([&](HostMetricsEvents& e) { e.videoSentStart.push_back({frameId.value(), videoSize, targetDisplay}); });
  }
  void VideoSentEnd(remote::RenderedFrameId frameId, uint64_t packetsDropped) override {
    record([&](HostMetricsEvents& e) { e.videoSentEnd.push_back({frameId.value(), packetsDropped}); });
  }
  remote::MetricsStorageIfc* getStorageInterface() override { return hasStorage ? &storage : nullptr; }

  bool hasStorage = true;
  // The interface hands out a pointer to this member, so it is valid only as long as this object.
  RecordingStorage storage;
};

}  // namespace velto::test
