// State of the emulated GPU, shared by the stand-in's libcuda.so.1 (which
// owns it and exports all of it) and libnvidia-encode.so.1 (which reaches it
// through these functions). Not for tests: they use standin_control.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <ffnvcodec/dynlink_cuda.h>

#include "standin_control.h"

namespace velto::standin::internal {

using Clock = std::chrono::steady_clock;

// The default stream of one context: operations run in order on a worker
// thread that the stream owns, like work queued on a GPU.
class Stream {
 public:
  // An operation gets the stream's stop flag (set when the context goes away)
  // and returns a CUresult; a failure becomes the context's sticky error and
  // the operations behind it are skipped.
  using Op = std::function<CUresult(const std::atomic<bool>& stop)>;

  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Operations must not hold the stream itself (their captures are released
  // on the worker, which cannot join itself).
  // Queues `op`; returns its ticket (tickets grow from 1). `work` counts its
  // run time into deviceBusyTime(); waits are not work. With `runsAtOnce`
  // and nothing queued or running, the operation runs on the calling thread
  // before enqueue returns; an operation that may block (an unsatisfied
  // wait) must not ask for that. The caller must not hold a lock that the
  // operation takes.
  uint64_t enqueue(Op op, bool work = true, bool runsAtOnce = true);
  // Blocks until the operation `ticket` and everything before it have run.
  // Returns the sticky error (CUDA_SUCCESS while there is none).
  CUresult synchronize(uint64_t ticket);
  CUresult synchronizeAll();
  bool completed(uint64_t ticket);
  // Everything queued so far has run.
  bool idle();
  CUresult error();

 private:
  struct Queued {
    uint64_t ticket;
    Op op;
    bool work;
  };
  void run();
  // Runs one operation (running_ set by the caller, mutex_ not held) and
  // reports its completion; returns with `lock` (on mutex_) held.
  void execute(Queued next, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;  // guards queue_, next_, completed_, error_, running_, stopping_
  std::condition_variable changed_;
  std::deque<Queued> queue_;
  uint64_t next_ = 1;
  uint64_t completed_ = 0;
  CUresult error_ = CUDA_SUCCESS;
  bool running_ = false;  // an operation is running (on the worker or a caller)
  std::atomic<bool> stopping_{false};
  std::thread worker_;
};

// Host memory behind a range of device addresses, kept alive while anything
// (a queued copy, an encode) still reads it.
struct DeviceView {
  std::shared_ptr<uint8_t> data;  // points at the first byte of the range
  size_t size = 0;                // bytes from `data` to the end of the allocation
};

// Failure injection: the result to return instead of running `function`, or 0.
int injected(const char* function);

void recordViolation(const std::string& what);

// The context's default stream, or null when `context` is not a live context.
std::shared_ptr<Stream> streamOf(CUcontext context);

// Resolves `bytes` bytes of device memory at `address` that belong to
// `context`; false (and a recorded violation when the range belonged to
// freed or destroyed memory) when they are not one live allocation's.
bool resolveDevice(CUcontext context, CUdeviceptr address, size_t bytes, DeviceView& view);

// Limits set through the control interface.
uint32_t maxNvencApiVersion();  // major << 4 | minor
void maxEncodeSize(uint32_t& width, uint32_t& height);
int sessionLimit();  // < 0: none

// Live-object counters of the encoder library.
void countLive(int LiveObjects::*counter, int delta);

// Session records: `openSessionRecord` returns the id that later updates use;
// updates of a record dropped by reset() are ignored.
uint64_t openSessionRecord();
void updateSessionRecord(uint64_t id, const std::function<void(EncoderSessionInfo&)>& update);

// Within libcuda.so.1: the CUDA side's hooks into the records.
int deviceCount();
std::chrono::milliseconds hangGuard();
void countCudaObjects(LiveObjects& live);
void recordSignal(FileId semaphore, uint64_t value);
void recordClosed(FileId file);
void adjustBlockedWaits(int delta);
void countBusyQuery();

}  // namespace velto::standin::internal
