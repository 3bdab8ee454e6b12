// Streams, failure injection, records and the control interface of the
// stand-in. The CUDA objects themselves live in cuda_standin.cc.
#include "gpu_state.h"

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

namespace velto::standin {
namespace internal {

namespace {

// Calls use up `after` first, then `times`. With after 2 and times 1, the first two calls pass,
// the third gets `result` and the fourth passes again. A spent rule stays in the map with times 0,
// and a negative `times` never runs out.
struct FailureRule {
  int result = 0;
  int after = 0;
  int times = 0;
};

constexpr std::chrono::milliseconds kDefaultHangGuard{20000};

// The recent signals of one semaphore: a window, not the whole run.
struct SignalRecord {
  FileId semaphore;
  std::deque<uint64_t> values;  // at most kSignalWindow, oldest first
};

// Everything the control interface sets or reads. Leaked on purpose: stream
// workers of contexts that a test never destroyed may still touch it while
// the process exits.
struct Records {
  std::mutex mutex;  // guards every field below
  std::map<std::string, FailureRule> failures;
  int deviceCount = 1;
  // Major version in the bits above the low four, minor in the low four: 11.1 is 11 * 16 + 1 =
  // 177.
  uint32_t maxApiVersion = (11u << 4) | 1u;
  uint32_t maxWidth = 4096;
  uint32_t maxHeight = 4096;
  int sessionLimit = -1;
  std::chrono::milliseconds hangGuard = kDefaultHangGuard;
  std::vector<SignalRecord> signals;  // one per semaphore signalled since the last reset
  std::vector<FileId> closed;
  std::vector<std::string> violations;
  uint64_t nextSessionId = 1;
  std::map<uint64_t, EncoderSessionInfo> sessions;
  LiveObjects encoderLive;  // only the encoder library's counters are used
  int blockedWaits = 0;
  int busyQueries = 0;
  std::condition_variable blockedChanged;  // also notified for busyQueries
  Clock::duration busy{};
};

Records& records() {
  static Records* instance = new Records;
  return *instance;
}

void addBusyTime(Clock::duration time) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.busy += time;
}

}  // namespace

// The worker may enter run() before this constructor returns. That works because `worker_` is the
// last member declared, so the mutex, condition, queue and flags already exist.
Stream::Stream() : worker_([this] { run(); }) {}

// Operations still queued are dropped unrun. One that is already running sees the flag through the
// reference it was given, and the join lasts until it returns.
Stream::~Stream() {
  {
    // The flag is atomic but is still set under the mutex: otherwise the worker could test its
    // wait condition, miss the notification and sleep forever, hanging the join.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

uint64_t Stream::enqueue(Op op, bool work, bool runsAtOnce) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Taking the ticket and queueing under one lock keeps queue order equal to ticket order, which
  // `completed_` relies on as a high-water mark.
  const uint64_t ticket = next_++;
  // After an error the operation also goes to the worker, which skips it but still completes its
  // ticket.
  if (!runsAtOnce || running_ || !queue_.empty() || error_ != CUDA_SUCCESS || stopping_) {
    queue_.push_back(Queued{ticket, std::move(op), work});
    lock.unlock();
    changed_.notify_all();
    return ticket;
  }
  // Nothing ahead of it: run it here and now, as an infinitely fast GPU
  // would, so that its effect is visible when this call returns.
  running_ = true;
  lock.unlock();
  execute(Queued{ticket, std::move(op), work}, lock);
  return ticket;
}

CUresult Stream::synchronize(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return completed_ >= ticket || stopping_; });
  // Cut short by the context's destruction.
  if (completed_ < ticket) return static_cast<CUresult>(kCudaErrorInvalidContext);
  return error_;
}

CUresult Stream::synchronizeAll() {
  uint64_t last;
  {
    // Only tickets issued up to this moment are waited for. On an unused stream `last` is 0, which
    // already counts as completed, so the call returns at once.
    std::lock_guard<std::mutex> lock(mutex_);
    last = next_ - 1;
  }
  return synchronize(last);
}

bool Stream::completed(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_ >= ticket;
}

bool Stream::idle() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new stream has 0 + 1 >= 1 and is idle. Once ticket 1 is issued `next_` is 2, so the stream
  // is busy until that operation has finished, not merely left the queue.
  return completed_ + 1 >= next_;
}

CUresult Stream::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

void Stream::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // A non-empty queue is not enough: an operation may be running on a caller's thread, and
    // starting the next one beside it would break the stream's order.
    changed_.wait(lock, [&] { return (!queue_.empty() && !running_) || stopping_; });
    if (stopping_) return;
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    running_ = true;
    lock.unlock();
    execute(std::move(next), lock);
  }
}

void Stream::execute(Queued next, std::unique_lock<std::mutex>& lock) {
  bool skip;
  {
    // The answer stays valid after unlocking, because only execute() writes `error_` and
    // `running_` admits one operation at a time.
    std::lock_guard<std::mutex> guard(mutex_);
    skip = error_ != CUDA_SUCCESS;
  }
  const auto start = Clock::now();
  // Runs without the mutex, so other threads can queue and query while an operation blocks. A
  // skipped operation counts as success here, leaving the sticky error as it was.
  const CUresult result = skip ? CUDA_SUCCESS : next.op(stopping_);
  // Added before completion is reported, so a caller back from synchronize() finds this
  // operation's time already counted.
  if (next.work && !skip) addBusyTime(Clock::now() - start);
  next.op = nullptr;  // release what the operation held before reporting completion
  lock.lock();
  // The first failure is kept.
  if (result != CUDA_SUCCESS && error_ == CUDA_SUCCESS) error_ = result;
  completed_ = next.ticket;
  running_ = false;
  // Threads in synchronize() and the worker in run() sleep on the same condition, so waking just
  // one could pick the wrong sleeper.
  changed_.notify_all();
}

int injected(const char* function) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.failures.find(function);
  if (it == r.failures.end()) return 0;
  FailureRule& rule = it->second;
  if (rule.after > 0) {
    --rule.after;
    return 0;
  }
  // A negative `times` passes both this test and the decrement below, so the rule keeps failing
  // calls.
  if (rule.times == 0) return 0;
  if (rule.times > 0) --rule.times;
  return rule.result;
}

void recordViolation(const std::string& what) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.violations.push_back(what);
}

uint32_t maxNvencApiVersion() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.maxApiVersion;
}

void maxEncodeSize(uint32_t& width, uint32_t& height) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  width = r.maxWidth;
  height = r.maxHeight;
}

int sessionLimit() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.sessionLimit;
}

// The caller picks the counter by member pointer, for example `&LiveObjects::mappedResources` with
// +1 on mapping and -1 on unmapping.
void countLive(int LiveObjects::*counter, int delta) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.encoderLive.*counter += delta;
}

uint64_t openSessionRecord() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  const uint64_t id = r.nextSessionId++;
  r.sessions.emplace(id, EncoderSessionInfo{});
  return id;
}

// `update` runs with the records mutex held, so it must not call functions here that lock it, such
// as countLive(): the mutex is not recursive.
void updateSessionRecord(uint64_t id, const std::function<void(EncoderSessionInfo&)>& update) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.sessions.find(id);
  if (it != r.sessions.end()) update(it->second);
}

int deviceCount() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.deviceCount;
}

std::chrono::milliseconds hangGuard() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.hangGuard;
}

void recordSignal(FileId semaphore, uint64_t value) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = std::find_if(r.signals.begin(), r.signals.end(),
                         [&](const SignalRecord& record) { return record.semaphore == semaphore; });
  if (it == r.signals.end()) it = r.signals.insert(r.signals.end(), SignalRecord{semaphore, {}});
  it->values.push_back(value);
  // One value is added per call, so dropping one is enough: the 1025th push removes the first
  // value.
  if (it->values.size() > kSignalWindow) it->values.pop_front();
}

void recordClosed(FileId file) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.closed.push_back(file);
}

// Waiters are notified after the mutex is released, so they do not wake only to block on it.
void adjustBlockedWaits(int delta) {
  Records& r = records();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    r.blockedWaits += delta;
  }
  r.blockedChanged.notify_all();
}

void countBusyQuery() {
  Records& r = records();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.busyQueries;
  }
  r.blockedChanged.notify_all();
}

}  // namespace internal

using internal::records;
using internal::Records;

// `encoderLive` and `blockedWaits` are kept, since objects and waits that outlive the reset still
// subtract from them later. `nextSessionId` also runs on, so an id from before the reset cannot
// hit a newer session's record.
void reset() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.failures.clear();
  r.deviceCount = 1;
  r.maxApiVersion = (11u << 4) | 1u;
  r.maxWidth = 4096;
  r.maxHeight = 4096;
  r.sessionLimit = -1;
  r.hangGuard = internal::kDefaultHangGuard;
  r.signals.clear();
  r.closed.clear();
  r.violations.clear();
  r.sessions.clear();
  r.busyQueries = 0;
  r.busy = {};
}

void setDeviceCount(int count) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.deviceCount = count < 0 ? 0 : count;
}

// The last two bytes hold the ordinal, high byte first: 258 gives 1, 2. Ordinals that differ by a
// multiple of 65536 share a UUID.
std::array<uint8_t, 16> deviceUuid(int ordinal) {
  std::array<uint8_t, 16> uuid = {'V', 'E', 'L', 'T', 'O', '-', 'G', 'P', 'U', '-', 0, 0, 0, 0, 0, 0};
  uuid[14] = static_cast<uint8_t>(ordinal >> 8);
  uuid[15] = static_cast<uint8_t>(ordinal);
  return uuid;
}

std::string deviceName(int ordinal) { return "Velto Stand-in GPU " + std::to_string(ordinal); }

// The whole rule is overwritten, including counts left from an earlier one. A negative `after`
// acts as 0, and `times` 0 injects nothing.
void failCall(const std::string& function, int result, int times, int after) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.failures[function] = internal::FailureRule{result, after < 0 ? 0 : after, times};
}

void setMaxNvencApiVersion(uint32_t major, uint32_t minor) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  // 12.2 becomes 12 * 16 + 2 = 194. A minor above 15 loses its higher bits instead of spilling
  // into the major.
  r.maxApiVersion = (major << 4) | (minor & 0xf);
}

void setMaxEncodeSize(uint32_t width, uint32_t height) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.maxWidth = width;
  r.maxHeight = height;
}

void setSessionLimit(int sessions) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.sessionLimit = sessions;
}

void setHangGuard(std::chrono::milliseconds guard) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.hangGuard = guard;
}

// Returns a copy, empty when nothing was signalled on this semaphore since the last reset.
std::vector<uint64_t> signalledValues(FileId semaphore) {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (const internal::SignalRecord& record : r.signals) {
    if (record.semaphore == semaphore) return {record.values.begin(), record.values.end()};
  }
  return {};
}

std::vector<FileId> closedDescriptors() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.closed;
}

// An operation adds its time when it ends, so one still running is not included.
std::chrono::nanoseconds deviceBusyTime() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(r.busy);
}

int blockedWaits() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.blockedWaits;
}

// This looks at the current level, not a total: a wait that blocks and is released before this
// thread wakes can go unseen.
bool waitForBlockedWaits(int count, std::chrono::milliseconds timeout) {
  Records& r = records();
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.blockedChanged.wait_for(lock, timeout, [&] { return r.blockedWaits >= count; });
}

// The count only grows between resets, so queries made before this call count too.
bool waitForBusyStreamQueries(int count, std::chrono::milliseconds timeout) {
  Records& r = records();
  std::unique_lock<std::mutex> lock(r.mutex);
  return r.blockedChanged.wait_for(lock, timeout, [&] { return r.busyQueries >= count; });
}

LiveObjects liveObjects() {
  LiveObjects live;
  // Called before the records mutex is taken, so the two locks never nest through this call. The
  // CUDA and encoder counts are therefore not one atomic snapshot.
  internal::countCudaObjects(live);
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  live.encoderSessions = r.encoderLive.encoderSessions;
  live.registeredResources = r.encoderLive.registeredResources;
  live.mappedResources = r.encoderLive.mappedResources;
  live.bitstreamBuffers = r.encoderLive.bitstreamBuffers;
  live.lockedBitstreams = r.encoderLive.lockedBitstreams;
  return live;
}

std::vector<EncoderSessionInfo> encoderSessions() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<EncoderSessionInfo> sessions;
  // The map is ordered by id and ids grow, so sessions come out in opening order, destroyed ones
  // included.
  for (const auto& [id, info] : r.sessions) sessions.push_back(info);
  return sessions;
}

std::vector<std::string> violations() {
  Records& r = records();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.violations;
}

}  // namespace velto::standin
