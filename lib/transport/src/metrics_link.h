// The body that both metrics links share: records shown to the observer are
// queued, and a sending thread of the link's own packs them into batches
// that leave as one datagram each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

#include "log.h"

namespace velto::remote {

// Subtracted from the transport's datagram limit to give the batch
// threshold: the sum of serialized sizes that decides leaves out each
// record's tag and length inside the batch and the 4-byte frame header.
inline constexpr uint64_t kMetricsLinkDatagramMargin = 32;
// Records the queue holds; beyond it the oldest gives way, so a stalled
// sending thread costs memory only up to here (a few seconds of events at
// any realistic frame rate) and the reporting threads never wait.
inline constexpr size_t kMetricsLinkMaxQueuedRecords = 4096;

// `Side` names the types of one end (Observer, Record, Transport, Batch)
// and says how to reach the batch's records field and how to ask the
// transport whether the peer is there and to send a batch.
template <typename Side>
class MetricsLink : public Side::Observer {
 public:
  using Record = typename Side::Record;
  using Transport = typename Side::Transport;
  using Batch = typename Side::Batch;

  // Starts the sending thread, which locks `transport` at once.
  explicit MetricsLink(std::weak_ptr<Transport> transport);
  // As stopSending().
  ~MetricsLink() override;
  MetricsLink(const MetricsLink&) = delete;
  MetricsLink& operator=(const MetricsLink&) = delete;

  // Queues a copy of a non-empty record; never waits for the sending thread.
  // Ignored once sending has stopped.
  void observe(const Record& record) override;

  // Stops and joins the sending thread, which drops its reference to the
  // transport; the batch and the queued records are dropped unsent. The
  // link's owner calls it on its own thread before it lets the transport
  // go: the metrics that hold the link may end on one of the transport's
  // threads, and a link still holding the transport would then destroy it
  // from the sending thread while that transport thread waits to join it.
  // Not concurrently with itself or the destructor.
  void stopSending();

 private:
  void sendingLoop();
  // Takes the front record under `mutex`; false when woken without one.
  // `reportDrops` is set on the first take after the queue began to drop.
  bool takeRecord(Record& record, bool& reportDrops);

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::queue<Record> records;  // guarded by mutex
  std::condition_variable condition;
  std::thread sendingThread;
  std::weak_ptr<Transport> transport;
  // A run of drops begins with the first record that the full queue pushes
  // out and ends when the sending thread has taken the queue's last record;
  // one warning per run. Both guarded by mutex.
  bool dropping = false;
  bool dropsReported = false;
};

template <typename Side>
MetricsLink<Side>::MetricsLink(std::weak_ptr<Transport> transport) : transport(std::move(transport)) {
  sendingThread = std::thread(&MetricsLink::sendingLoop, this);
}

template <typename Side>
MetricsLink<Side>::~MetricsLink() {
  stopSending();
}

template <typename Side>
void MetricsLink<Side>::stopSending() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    condition.notify_all();
  }
  if (sendingThread.joinable()) sendingThread.join();
}

template <typename Side>
void MetricsLink<Side>::observe(const Record& record) {
  if (stop || record.ByteSizeLong() == 0) return;
  // The copy is made, and a pushed-out record freed, outside the lock.
  Record copy(record);
  Record evicted;
  std::lock_guard<std::mutex> lock(mutex);
  if (records.size() >= kMetricsLinkMaxQueuedRecords) {
    evicted = std::move(records.front());
    records.pop();
    dropping = true;
  }
  records.push(std::move(copy));
  condition.notify_one();
}

template <typename Side>
bool MetricsLink<Side>::takeRecord(Record& record, bool& reportDrops) {
  std::unique_lock<std::mutex> lock(mutex);
  // `stop` is looked at again under the lock: set between the loop's check
  // and this lock, its notification has already gone, and a wait would never end.
  if (records.empty() && !stop) condition.wait(lock);
  if (stop || records.empty()) return false;
  record = std::move(records.front());
  records.pop();
  reportDrops = dropping && !dropsReported;
  if (reportDrops) dropsReported = true;
  if (records.empty()) dropping = dropsReported = false;
  return true;
}

template <typename Side>
void MetricsLink<Side>::sendingLoop() {
  std::shared_ptr<Transport> strongTransport = transport.lock();
  auto batch = std::make_unique<Batch>();
  while (!stop) {
    Record record;
    bool reportDrops = false;
    if (!takeRecord(record, reportDrops)) continue;
    if (reportDrops) {
      _stub_log(kTagTransport, kLogWarn,
                "%s(%d): Record queue full (%zu records): the oldest records give way until the link catches up.",
                __func__, __LINE__, kMetricsLinkMaxQueuedRecords);
    }
    if (!strongTransport) {
      _stub_log(kTagTransport, kLogError, "%s(%d): Transport is missing. Trying to lock again.", __FILE__, __LINE__);
      strongTransport = transport.lock();
      continue;
    }
    if (!Side::isPeerConnected(*strongTransport)) {
      batch->Clear();
      continue;
    }
    const uint64_t limit = strongTransport->getMaxUnreliableMsgSize();
    // A peer that gives datagrams no room (or less than the margin) while
    // connected: no batch could ever leave, and one kept for the time the
    // room appears would be refused as too big then. Holding it would only
    // grow without bound.
    if (limit < kMetricsLinkDatagramMargin) {
      batch->Clear();
      continue;
    }
    const uint64_t size = uint64_t{batch->ByteSizeLong()} + uint64_t{record.ByteSizeLong()};
    const uint64_t threshold = limit - kMetricsLinkDatagramMargin;
    // An empty batch carries nothing: a record that reaches the threshold on
    // its own starts the new batch without an empty datagram going out first.
    if (size >= threshold && !Side::records(*batch).empty()) {
      Side::send(*strongTransport, std::move(batch));
      batch = std::make_unique<Batch>();
    }
    *Side::records(*batch).Add() = std::move(record);
  }
}

}  // namespace velto::remote
