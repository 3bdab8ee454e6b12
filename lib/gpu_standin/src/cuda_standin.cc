// The stand-in CUDA driver: the driver functions that the encoder and its kit
// call, emulated in host memory (see standin_control.h for the machine).
//
// Handles are opaque numbers that are looked up on every call, so a stale or
// foreign handle gives an error result instead of a crash; device addresses
// lie outside the canonical x86-64 address range, so dereferencing one on the
// CPU faults at once, as it would with a real GPU.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <type_traits>
#include <vector>

#include "gpu_state.h"
#include "timeline_memory.h"

namespace velto::standin::internal {
namespace {

constexpr int kDriverVersion = 12020;
constexpr unsigned kContextApiVersion = 3020;
constexpr CUdeviceptr kDeviceAddressBase = 0xd000000000000000ull;
constexpr size_t kPitchAlignment = 512;
constexpr unsigned kEventInterprocess = 4;
// resolveCopySide tries an address of this type as device memory first and falls back to treating
// it as a host pointer.
constexpr CUmemorytype kMemoryTypeUnified = static_cast<CUmemorytype>(4);
// Longest single sleep in waitTimeline before it looks at the stop flag again, which bounds how
// long a blocked wait can delay the end of its stream.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// munmap-ing owner of a shared mapping.
std::shared_ptr<uint8_t> mapShared(int fd, size_t size) {
  // MAP_SHARED makes writes visible to everyone else who maps the same file. The mapping stays
  // valid after the descriptor is closed, so the deleter needs just the address and the size.
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return nullptr;
  return std::shared_ptr<uint8_t>(static_cast<uint8_t*>(data), [size](uint8_t* p) { munmap(p, size); });
}

// A context has one stream, its default one. Callers hold the object through a shared_ptr, so the
// stream outlives a lookup even when another thread destroys the context.
struct ContextObject {
  int device = 0;
  std::shared_ptr<Stream> stream = std::make_shared<Stream>();
};

// An imported memory. It owns fd from the successful import on. `destroyed` is shared with the
// buffers mapped from it, which can therefore tell that the import is gone after this object has
// been erased.
struct ExternalMemoryObject {
  CUcontext context = nullptr;
  int fd = -1;
  FileId file;
  uint64_t size = 0;
  std::shared_ptr<uint8_t> mapping;
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
};

// A live range of device addresses and the host memory behind it. Queued copies share `memory`, so
// erasing the entry does not pull the bytes away from work already accepted.
struct Allocation {
  CUcontext context = nullptr;
  size_t size = 0;
  std::shared_ptr<uint8_t> memory;
  std::shared_ptr<std::atomic<bool>> externalDestroyed;  // null for plain allocations
};

// An imported timeline semaphore: `memory` is the shared mapping that holds its counter. Queued
// operations keep their own shares of `memory` and `outstanding` and do not need this object to
// live on.
struct SemaphoreObject {
  CUcontext context = nullptr;
  int fd = -1;
  FileId file;
  std::shared_ptr<uint8_t> memory;
  // Waits and signals of it still queued on a stream.
  std::shared_ptr<std::atomic<int>> outstanding = std::make_shared<std::atomic<int>>(0);
  uint64_t highestSignal = 0;  // highest value queued for a signal; guarded by the registry mutex
};

// Counts one queued wait or signal for as long as the stream holds the
// operation: the stream releases it once it has run or been skipped.
class OutstandingWork {
 public:
  // The count rises when the object is made, before the operation is queued, and falls once in the
  // destructor. With copying deleted, one instance stands for exactly one operation.
  explicit OutstandingWork(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { ++*count_; }
  ~OutstandingWork() { --*count_; }
  OutstandingWork(const OutstandingWork&) = delete;
  OutstandingWork& operator=(const OutstandingWork&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// An event and its latest recording. Recording again raises `generation`, and a queued record from
// an earlier generation then leaves `done` and `time` alone.
struct EventObject {
  CUcontext context = nullptr;
  unsigned flags = 0;
  std::mutex mutex;  // guards the fields below
  uint64_t ticket = 0;  // 0: never recorded
  uint64_t generation = 0;
  bool done = false;
  Clock::time_point time;
};

// All driver objects, found by handle or address. Where the registry mutex and the mutex of the
// context stacks are both held, the registry's is taken first; code that holds the stacks' mutex
// must not enter the registry.
struct Registry {
  std::mutex mutex;  // guards every field below
  bool initialized = false;
  uint64_t nextHandle = 1;
  CUdeviceptr nextAddress = kDeviceAddressBase;
  std::map<CUcontext, std::shared_ptr<ContextObject>> contexts;
  std::map<CUexternalMemory, std::shared_ptr<ExternalMemoryObject>> memories;
  std::map<CUdeviceptr, Allocation> allocations;  // by base address
  // Kept so that use after free can be told apart from a wild address. Entries are not removed;
  // that works because addresses are not handed out twice.
  std::map<CUdeviceptr, size_t> freed;            // base -> size of freed allocations
  std::map<void*, size_t> hostAllocations;
  std::map<CUexternalSemaphore, std::shared_ptr<SemaphoreObject>> semaphores;
  std::map<CUevent, std::shared_ptr<EventObject>> events;

  template <class Handle>
  Handle newHandle(uintptr_t tag) {
    // The caller holds the mutex. The tag sits above bit 40 and the counter is shifted by 4: tag
    // 0xc7 with counter 1 gives 0xc70000000010. One counter serves all kinds of handle, so no
    // handle is null and a handle of one kind is not found in the map of another.
    return reinterpret_cast<Handle>(tag << 40 | nextHandle++ << 4);
  }
  // The caller holds the mutex. The next address moves on by the size rounded up to whole pages
  // plus one page: 1 or 4096 bytes advance it by 8192, 4097 bytes by 12288. At least 4096 unused
  // addresses therefore follow each block.
  CUdeviceptr newAddress(size_t size) {
    const CUdeviceptr address = nextAddress;
    // Never reused, with a gap: a stale or overrunning address matches nothing.
    nextAddress += (size + 2 * 4096 - 1) / 4096 * 4096;
    return address;
  }
};

Registry& registry() {
  static Registry* instance = new Registry;  // leaked: see Records
  return *instance;
}

// Every thread's stack of current contexts, so that the destruction of a
// context can tell where it is still current. Leaked, like the registry.
struct ContextStacks {
  std::mutex mutex;  // guards `all` and every stack in it
  std::set<const std::vector<CUcontext>*> all;
};

ContextStacks& contextStacks() {
  static ContextStacks* instance = new ContextStacks;
  return *instance;
}

// The calling thread's stack of current contexts, known to contextStacks()
// for the thread's lifetime.
class ThreadContexts {
 public:
  // Runs when a thread first touches its stack. The set stores a pointer to the member, which is
  // why the class cannot be copied and why the destructor must take the pointer out again before
  // the thread's storage goes away.
  ThreadContexts() {
    std::lock_guard<std::mutex> lock(contextStacks().mutex);
    contextStacks().all.insert(&stack_);
  }
  ~ThreadContexts() {
    std::lock_guard<std::mutex> lock(contextStacks().mutex);
    contextStacks().all.erase(&stack_);
  }
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  // The current context, or null.
  CUcontext top() {
    // Even the owning thread needs the lock, because popDestroyed on another thread reads this
    // stack.
    std::lock_guard<std::mutex> lock(contextStacks().mutex);
    return stack_.empty() ? nullptr : stack_.back();
  }
  void push(CUcontext context) {
    std::lock_guard<std::mutex> lock(contextStacks().mutex);
    stack_.push_back(context);
  }
  // The context popped, or null when none was current.
  CUcontext pop() {
    std::lock_guard<std::mutex> lock(contextStacks().mutex);
    if (stack_.empty()) return nullptr;
    const CUcontext context = stack_.back();
    stack_.pop_back();
    return context;
  }
  // What the destruction of `context` does to the stacks: it pops it from
  // this thread's stack when it is on top, and leaves it everywhere else.
  // True when it is still on some thread's stack after that.
  bool popDestroyed(CUcontext context) {
    // Only one entry is removed. A context that this thread created and then pushed once more is
    // on its stack twice, so one entry remains and the result is true.
    std::lock_guard<std::mutex> lock(contextStacks().mutex);
    if (!stack_.empty() && stack_.back() == context) stack_.pop_back();
    for (const std::vector<CUcontext>* stack : contextStacks().all) {
      if (std::find(stack->begin(), stack->end(), context) != stack->end()) return true;
    }
    return false;
  }

 private:
  std::vector<CUcontext> stack_;
};

thread_local ThreadContexts contextStack;

// The file's identity is passed in because it was taken at import; once the descriptor is closed
// it can no longer be asked for.
void closeOwned(int fd, FileId file) {
  close(fd);
  recordClosed(file);
}

// Releases everything that belongs to a destroyed context, as the driver
// does. Called with the registry lock held; the descriptors it closes are
// the driver's own.
void releaseContextObjects(Registry& r, CUcontext context) {
  // The flag must be set before the entry goes: a buffer mapped from this memory may belong to
  // another context, stay in the allocation map and rely on the flag to be refused.
  for (auto it = r.memories.begin(); it != r.memories.end();) {
    if (it->second->context != context) {
      ++it;
      continue;
    }
    *it->second->destroyed = true;
    closeOwned(it->second->fd, it->second->file);
    it = r.memories.erase(it);
  }
  // The ranges move to `freed`, so a later access through another context is reported as use after
  // free.
  for (auto it = r.allocations.begin(); it != r.allocations.end();) {
    if (it->second.context != context) {
      ++it;
      continue;
    }
    r.freed.emplace(it->first, it->second.size);
    it = r.allocations.erase(it);
  }
  // Operations still queued keep the mapping through their own share, so closing the descriptor
  // here does not disturb them.
  for (auto it = r.semaphores.begin(); it != r.semaphores.end();) {
    if (it->second->context != context) {
      ++it;
      continue;
    }
    closeOwned(it->second->fd, it->second->file);
    it = r.semaphores.erase(it);
  }
  for (auto it = r.events.begin(); it != r.events.end();) {
    it = it->second->context == context ? r.events.erase(it) : std::next(it);
  }
}

}  // namespace

// All counts are taken under one lock, so they belong to the same moment. Each imported memory and
// each semaphore owns one descriptor: two memories and one semaphore give three held descriptors.
void countCudaObjects(LiveObjects& live) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  live.contexts = static_cast<int>(r.contexts.size());
  live.externalMemories = static_cast<int>(r.memories.size());
  live.deviceAllocations = static_cast<int>(r.allocations.size());
  live.hostAllocations = static_cast<int>(r.hostAllocations.size());
  live.semaphores = static_cast<int>(r.semaphores.size());
  live.events = static_cast<int>(r.events.size());
  live.heldDescriptors = static_cast<int>(r.memories.size() + r.semaphores.size());
}

// Null for a context that is unknown or destroyed, so callers also use this as a test for a live
// context. The returned share keeps the stream usable after the lock is released.
std::shared_ptr<Stream> streamOf(CUcontext context) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.contexts.find(context);
  return it == r.contexts.end() ? nullptr : it->second->stream;
}

namespace {

// Looks up the allocation holding [address, address + bytes); r.mutex held.
bool resolveLocked(Registry& r, CUcontext context, CUdeviceptr address, size_t bytes, DeviceView& view) {
  // upper_bound finds the first base above the address, so the entry before it is the only one
  // that can contain it. With bases B and B + 8192, address B + 100 finds the second, steps back
  // to B and gets offset 100.
  auto it = r.allocations.upper_bound(address);
  if (it != r.allocations.begin()) {
    --it;
    const Allocation& a = it->second;
    const size_t offset = address - it->first;
    if (offset < a.size) {
      // Comparing with the remaining size avoids the overflow that offset + bytes could have. In a
      // block of 1000 bytes, offset 900 leaves 100, so a request for 200 is refused.
      if (bytes > a.size - offset) return false;
      // A null context accepts an allocation of any context.
      if (context && a.context != context) return false;
      if (a.externalDestroyed && *a.externalDestroyed) {
        // recordViolation runs with the registry mutex held here, so it must not call back into
        // functions that take this mutex.
        recordViolation("device memory used after its external memory was destroyed");
        return false;
      }
      // The view points into the block but shares ownership of the whole of it, so it remains
      // valid after cuMemFree_v2.
      view.data = std::shared_ptr<uint8_t>(a.memory, a.memory.get() + offset);
      view.size = a.size - offset;
      return true;
    }
  }
  // The same search for the entry before, now among freed ranges. It affects only what is
  // recorded; the lookup fails either way.
  auto freed = r.freed.upper_bound(address);
  if (freed != r.freed.begin() && address - std::prev(freed)->first < std::prev(freed)->second) {
    recordViolation("device memory used after it was freed");
  }
  return false;
}

}  // namespace

bool resolveDevice(CUcontext context, CUdeviceptr address, size_t bytes, DeviceView& view) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return resolveLocked(r, context, address, bytes, view);
}

namespace {

// The answer stays true after the lock is released, because `initialized` is set by cuInit and not
// reset.
CUresult checkInitialized() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.initialized ? CUDA_SUCCESS : static_cast<CUresult>(kCudaErrorNotInitialized);
}

// The calling thread's current context, which must be alive.
CUresult currentContext(CUcontext& context, std::shared_ptr<ContextObject>& object) {
  // top() has released its own lock before the registry's is taken, so the two are not nested
  // here. A destroyed context can still be on the stack; it is then missing from the map and gives
  // the same error as having none.
  const CUcontext top = contextStack.top();
  if (!top) return static_cast<CUresult>(kCudaErrorInvalidContext);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.contexts.find(top);
  if (it == r.contexts.end()) return static_cast<CUresult>(kCudaErrorInvalidContext);
  context = it->first;
  object = it->second;
  return CUDA_SUCCESS;
}

CUresult checkDevice(CUdevice device) {
  return device >= 0 && device < deviceCount() ? CUDA_SUCCESS : static_cast<CUresult>(kCudaErrorInvalidDevice);
}

CUresult result(int code) { return static_cast<CUresult>(code); }

// One side of a 2D copy, resolved to host memory that stays alive.
struct CopySide {
  std::shared_ptr<uint8_t> base;  // first byte of the region
  size_t pitch = 0;
};

CUresult resolveCopySide(CUcontext context, CUmemorytype type, const void* host, CUdeviceptr device, size_t x,
                         size_t y, size_t pitch, size_t width, size_t height, CopySide& side) {
  // A single row never advances by the pitch, so a small or zero pitch is accepted for it.
  if (height > 1 && pitch < width) return result(kCudaErrorInvalidValue);
  // The last row counts with its width, not its pitch: 3 rows of 100 bytes at pitch 512 reach 2 *
  // 512 + 100 = 1124 bytes. The height must be at least 1, or the subtraction would wrap;
  // queueCopy2D returns early for zero.
  const size_t extent = (height - 1) * pitch + width;
  side.pitch = pitch;
  DeviceView view;
  if (type == CU_MEMORYTYPE_DEVICE || type == kMemoryTypeUnified) {
    // The offset is added before the lookup, so the size check covers exactly the bytes from the
    // first to the last one touched.
    if (resolveDevice(context, device + y * pitch + x, extent, view)) {
      side.base = view.data;
      return CUDA_SUCCESS;
    }
    // A unified address that is not device memory goes on below as a host pointer; a device
    // address has no such fallback.
    if (type == CU_MEMORYTYPE_DEVICE) return result(kCudaErrorInvalidValue);
    host = reinterpret_cast<const void*>(device);
  } else if (type != CU_MEMORYTYPE_HOST) {
    return result(kCudaErrorInvalidValue);
  }
  if (!host) return result(kCudaErrorInvalidValue);
  auto* start = const_cast<uint8_t*>(static_cast<const uint8_t*>(host)) + y * pitch + x;
  // Page-locked blocks are known: a copy past their end is refused.
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // The block that starts at or before the pointer is the only candidate. With 4096 bytes and a
    // start at 4000, an extent of 100 exceeds the 96 left and is refused. Host memory outside
    // these blocks is not known here and passes unchecked.
    auto it = r.hostAllocations.upper_bound(start);
    if (it != r.hostAllocations.begin()) {
      --it;
      auto* block = static_cast<uint8_t*>(it->first);
      if (start < block + it->second && extent > static_cast<size_t>(block + it->second - start)) {
        return result(kCudaErrorInvalidValue);
      }
    }
  }
  // An empty owner combined with a real pointer. The caller must therefore keep host memory valid
  // until the copy has run, whereas device memory is kept alive by its view.
  side.base = std::shared_ptr<uint8_t>(std::shared_ptr<uint8_t>(), start);  // not owned
  return CUDA_SUCCESS;
}

// Checks a copy and queues it on the current context's stream. Both sides are resolved now, so bad
// arguments are reported to the caller, and device memory freed after this call is still valid for
// the copy.
CUresult queueCopy2D(const CUDA_MEMCPY2D* copy, uint64_t& ticket, std::shared_ptr<Stream>& stream) {
  if (!copy) return result(kCudaErrorInvalidValue);
  CUcontext context;
  std::shared_ptr<ContextObject> object;
  // The pattern used throughout the file: CUDA_SUCCESS is 0, so the branch is taken for errors
  // only.
  if (CUresult rc = currentContext(context, object)) return rc;
  stream = object->stream;
  const size_t width = copy->WidthInBytes;
  const size_t height = copy->Height;
  if (width == 0 || height == 0) {
    // Ticket 0 tells the caller that nothing was queued and there is nothing to wait for. The
    // memory types and addresses of an empty copy are not looked at.
    ticket = 0;
    return CUDA_SUCCESS;
  }
  CopySide src, dst;
  if (CUresult rc = resolveCopySide(context, copy->srcMemoryType, copy->srcHost, copy->srcDevice, copy->srcXInBytes,
                                    copy->srcY, copy->srcPitch, width, height, src)) {
    return rc;
  }
  if (CUresult rc = resolveCopySide(context, copy->dstMemoryType, copy->dstHost, copy->dstDevice, copy->dstXInBytes,
                                    copy->dstY, copy->dstPitch, width, height, dst)) {
    return rc;
  }
  // The sides are captured by value and hold their shares until the stream drops the operation.
  // The stop flag is ignored, so a copy that has begun runs to its end.
  ticket = stream->enqueue([src, dst, width, height](const std::atomic<bool>&) {
    for (size_t row = 0; row < height; ++row) {
      // Copying row by row leaves the padding between width and pitch untouched in the
      // destination. memmove allows the two ranges of a row to overlap.
      std::memmove(dst.base.get() + row * dst.pitch, src.base.get() + row * src.pitch, width);
    }
    return CUDA_SUCCESS;
  });
  return CUDA_SUCCESS;
}

// Waits on the stand-in semaphore memory like a GPU stream: blocks the
// stream's worker until the value is reached, the context goes away or the
// hang guard expires.
CUresult waitTimeline(const std::shared_ptr<uint8_t>& memory, uint64_t value, const std::atomic<bool>& stop) {
  // Returning before the counter is touched means that only waits which really have to block are
  // counted as blocked.
  if (timelineValue(memory.get()) >= value) return CUDA_SUCCESS;
  adjustBlockedWaits(1);
  const auto deadline = Clock::now() + hangGuard();
  // The timeout is the preset result; reaching the value replaces it.
  CUresult rc = result(kCudaErrorLaunchTimeout);
  while (!stop) {
    // Each sleep ends at the hang guard's deadline or after one slice, whichever is earlier, so a
    // stop request is noticed without a signal on the timeline.
    if (timelineWaitUntil(memory.get(), value, std::min(deadline, Clock::now() + kWaitSlice))) {
      rc = CUDA_SUCCESS;
      break;
    }
    if (Clock::now() >= deadline) {
      recordViolation("stream wait for timeline value " + std::to_string(value) + " exceeded the hang guard");
      break;
    }
  }
  // Every way out of the loop leads here. An early return inside it would leave the number of
  // blocked waits one too high.
  adjustBlockedWaits(-1);
  // A wait ended by the stop flag counts as success, so tearing down a context does not turn into
  // a timeout error.
  return stop ? CUDA_SUCCESS : rc;
}

}  // namespace
}  // namespace velto::standin::internal

using namespace velto::standin::internal;  // NOLINT: the exported functions below
using velto::standin::FileId;
using velto::standin::fileIdOf;
using velto::standin::timelineSignal;
using velto::standin::timelineValue;
using velto::standin::kCudaErrorInvalidContext;
using velto::standin::kCudaErrorInvalidDevice;
using velto::standin::kCudaErrorInvalidHandle;
using velto::standin::kCudaErrorInvalidValue;
using velto::standin::kCudaErrorNotReady;
using velto::standin::kCudaErrorNotSupported;
using velto::standin::kCudaErrorOutOfMemory;

// Returns from the enclosing function when a result is injected under this name. It stands first
// in the entry points, so an injected failure comes before the argument and initialization checks
// and leaves no side effects.
#define STANDIN_INJECT(name)                         \
  if (int injectedResult = injected(name)) return static_cast<CUresult>(injectedResult)
// Unmangled names with default visibility, so the functions can be found by name in the library
// even when it is built with hidden symbols.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

// Not in the dynlink header; the driver API's documented signatures.
STANDIN_EXPORT CUresult cuDriverGetVersion(int* version);
STANDIN_EXPORT CUresult cuCtxGetApiVersion(CUcontext context, unsigned int* version);
STANDIN_EXPORT CUresult cuCtxGetCurrent(CUcontext* context);
STANDIN_EXPORT CUresult cuCtxSynchronize();
STANDIN_EXPORT CUresult cuMemAllocHost_v2(void** pointer, size_t bytes);
STANDIN_EXPORT CUresult cuMemFreeHost(void* pointer);
STANDIN_EXPORT CUresult cuEventElapsedTime(float* milliseconds, CUevent start, CUevent end);
STANDIN_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device);

// Calling it again is harmless: the flag is simply set once more.
STANDIN_EXPORT CUresult cuInit(unsigned int flags) {
  STANDIN_INJECT("cuInit");
  if (flags != 0) return result(kCudaErrorInvalidValue);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.initialized = true;
  return CUDA_SUCCESS;
}

// Works before cuInit, unlike the device and context calls.
STANDIN_EXPORT CUresult cuDriverGetVersion(int* version) {
  STANDIN_INJECT("cuDriverGetVersion");
  if (!version) return result(kCudaErrorInvalidValue);
  *version = kDriverVersion;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGetCount(int* count) {
  STANDIN_INJECT("cuDeviceGetCount");
  if (CUresult rc = checkInitialized()) return rc;
  if (!count) return result(kCudaErrorInvalidValue);
  *count = deviceCount();
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  STANDIN_INJECT("cuDeviceGet");
  if (CUresult rc = checkInitialized()) return rc;
  if (!device) return result(kCudaErrorInvalidValue);
  if (CUresult rc = checkDevice(ordinal)) return rc;
  *device = ordinal;
  return CUDA_SUCCESS;
}

// Shared by both exported versions. The name is a parameter so that a result can be injected into
// one of them without affecting the other.
static CUresult deviceUuid(const char* name, CUuuid* uuid, CUdevice device) {
  STANDIN_INJECT(name);
  if (CUresult rc = checkInitialized()) return rc;
  if (!uuid) return result(kCudaErrorInvalidValue);
  if (CUresult rc = checkDevice(device)) return rc;
  // The qualified name selects the function that supplies the device's bytes; unqualified, the
  // name would mean this static function.
  const auto bytes = velto::standin::deviceUuid(device);
  std::memcpy(uuid->bytes, bytes.data(), bytes.size());
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice device) {
  return deviceUuid("cuDeviceGetUuid", uuid, device);
}
STANDIN_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice device) {
  return deviceUuid("cuDeviceGetUuid_v2", uuid, device);
}

STANDIN_EXPORT CUresult cuDeviceGetName(char* name, int length, CUdevice device) {
  STANDIN_INJECT("cuDeviceGetName");
  if (CUresult rc = checkInitialized()) return rc;
  if (!name || length <= 0) return result(kCudaErrorInvalidValue);
  if (CUresult rc = checkDevice(device)) return rc;
  const std::string text = velto::standin::deviceName(device);
  // A name that is too long is cut without an error: length 4 and the text "abcdef" give "abc" and
  // the terminator.
  const size_t n = std::min(text.size(), static_cast<size_t>(length) - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxCreate_v2(CUcontext* context, unsigned int flags, CUdevice device) {
  STANDIN_INJECT("cuCtxCreate_v2");
  if (CUresult rc = checkInitialized()) return rc;
  // Only the low five flag bits are accepted, so 0x20 is refused.
  if (!context || (flags & ~0x1fu) != 0) return result(kCudaErrorInvalidValue);
  if (CUresult rc = checkDevice(device)) return rc;
  auto object = std::make_shared<ContextObject>();
  object->device = device;
  Registry& r = registry();
  // The context enters the map before it becomes current, and pushing while the registry is locked
  // sets the lock order: registry first, then the context stacks.
  std::lock_guard<std::mutex> lock(r.mutex);
  *context = r.newHandle<CUcontext>(0xc7);
  r.contexts.emplace(*context, std::move(object));
  contextStack.push(*context);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxGetApiVersion(CUcontext context, unsigned int* version) {
  STANDIN_INJECT("cuCtxGetApiVersion");
  if (CUresult rc = checkInitialized()) return rc;
  if (!version) return result(kCudaErrorInvalidValue);
  // A null context asks about the current one. Either way it must still be alive, which streamOf
  // checks.
  if (!context) context = contextStack.top();
  if (!context) return result(kCudaErrorInvalidContext);
  if (!streamOf(context)) return result(kCudaErrorInvalidContext);
  *version = kContextApiVersion;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxPushCurrent_v2(CUcontext context) {
  STANDIN_INJECT("cuCtxPushCurrent_v2");
  if (CUresult rc = checkInitialized()) return rc;
  if (!streamOf(context)) return result(kCudaErrorInvalidContext);
  // The same context may be pushed several times; every push needs its own pop.
  contextStack.push(context);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxPopCurrent_v2(CUcontext* context) {
  STANDIN_INJECT("cuCtxPopCurrent_v2");
  if (CUresult rc = checkInitialized()) return rc;
  // Whether the popped context is alive is not checked, so a thread can still take a destroyed one
  // off its stack. The output pointer is optional.
  const CUcontext popped = contextStack.pop();
  if (!popped) return result(kCudaErrorInvalidContext);
  if (context) *context = popped;
  return CUDA_SUCCESS;
}

// Having no current context is not an error: the result is null with success. The handle may also
// be that of a context destroyed elsewhere, as only the stack is consulted.
STANDIN_EXPORT CUresult cuCtxGetCurrent(CUcontext* context) {
  STANDIN_INJECT("cuCtxGetCurrent");
  if (CUresult rc = checkInitialized()) return rc;
  if (!context) return result(kCudaErrorInvalidValue);
  *context = contextStack.top();
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuCtxSynchronize() {
  STANDIN_INJECT("cuCtxSynchronize");
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> object;
  if (CUresult rc = currentContext(context, object)) return rc;
  // No lock is held while waiting, and `object` keeps the stream alive should another thread
  // destroy the context meanwhile.
  return object->stream->synchronizeAll();
}

STANDIN_EXPORT CUresult cuCtxDestroy_v2(CUcontext context) {
  STANDIN_INJECT("cuCtxDestroy_v2");
  if (CUresult rc = checkInitialized()) return rc;
  // Declared outside the block so that the last step can release the context after the lock is
  // gone.
  std::shared_ptr<ContextObject> object;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.contexts.find(context);
    if (it == r.contexts.end()) return result(kCudaErrorInvalidContext);
    object = std::move(it->second);
    // The context and its objects disappear under one lock, so no other thread can find the
    // context while its objects are half released.
    r.contexts.erase(it);
    releaseContextObjects(r, context);
  }
  // The driver leaves it current wherever else it is, and calls there then
  // find a destroyed context.
  if (contextStack.popDestroyed(context)) {
    // The situation is recorded, but the destruction goes ahead and reports success.
    recordViolation("CUDA context destroyed while still on a thread's context stack: that thread stays current on a destroyed context");
  }
  object.reset();  // stops and joins the stream's worker, outside the registry lock
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuImportExternalMemory(CUexternalMemory* memory, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC* desc) {
  STANDIN_INJECT("cuImportExternalMemory");
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  if (!memory || !desc || desc->size == 0 || (desc->flags & ~1u) != 0) return result(kCudaErrorInvalidValue);
  if (desc->type != CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD) return result(kCudaErrorInvalidValue);
  const int fd = desc->handle.fd;
  struct stat st {};
  // The file must be at least as long as the import claims, because touching a mapped page beyond
  // the end of a file raises SIGBUS. Every failure up to the mapping leaves the descriptor with
  // the caller.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < desc->size) {
    return result(kCudaErrorInvalidValue);
  }
  auto object = std::make_shared<ExternalMemoryObject>();
  object->mapping = mapShared(fd, desc->size);
  if (!object->mapping) return result(kCudaErrorOutOfMemory);
  // Ownership of the descriptor passes to the driver only now, on success.
  object->context = context;
  object->fd = fd;
  // Taken while the descriptor is open, for the record that is made when it is closed later.
  object->file = fileIdOf(fd);
  object->size = desc->size;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  *memory = r.newHandle<CUexternalMemory>(0xe3);
  r.memories.emplace(*memory, std::move(object));
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuExternalMemoryGetMappedBuffer(CUdeviceptr* pointer, CUexternalMemory memory,
                                                        const CUDA_EXTERNAL_MEMORY_BUFFER_DESC* desc) {
  STANDIN_INJECT("cuExternalMemoryGetMappedBuffer");
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  if (!pointer || !desc || desc->flags != 0 || desc->size == 0) return result(kCudaErrorInvalidValue);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.memories.find(memory);
  if (it == r.memories.end()) return result(kCudaErrorInvalidHandle);
  const ExternalMemoryObject& m = *it->second;
  // Written as a subtraction so that offset + size cannot overflow. With 4096 bytes, offset 4000
  // leaves 96, so a buffer of 100 is refused.
  if (desc->offset > m.size || desc->size > m.size - desc->offset) return result(kCudaErrorInvalidValue);
  Allocation allocation;
  // The buffer belongs to the calling context, which need not be the one that imported the memory.
  allocation.context = context;
  allocation.size = desc->size;
  // Shares the whole mapping, so the bytes stay mapped after the external memory is destroyed; the
  // shared flag, not an unmapping, is what makes later lookups fail.
  allocation.memory = std::shared_ptr<uint8_t>(m.mapping, m.mapping.get() + desc->offset);
  allocation.externalDestroyed = m.destroyed;
  *pointer = r.newAddress(desc->size);
  r.allocations.emplace(*pointer, std::move(allocation));
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDestroyExternalMemory(CUexternalMemory memory) {
  STANDIN_INJECT("cuDestroyExternalMemory");
  if (CUresult rc = checkInitialized()) return rc;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.memories.find(memory);
  if (it == r.memories.end()) return result(kCudaErrorInvalidHandle);
  // Buffers mapped from it stay allocated (they still need cuMemFree_v2) but
  // must no longer be used.
  *it->second->destroyed = true;
  closeOwned(it->second->fd, it->second->file);
  r.memories.erase(it);
  return CUDA_SUCCESS;
}

// Callers have checked that `pointer` is not null and the size is not zero. The address is written
// only after the memory exists.
static CUresult allocateDevice(size_t bytes, CUdeviceptr* pointer) {
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  Allocation allocation;
  allocation.context = context;
  allocation.size = bytes;
  // The nothrow form turns a failed allocation into a null pointer and so into an error result.
  // The trailing parentheses zero the memory, and the array deleter is needed because the
  // shared_ptr is declared for a single byte.
  allocation.memory = std::shared_ptr<uint8_t>(new (std::nothrow) uint8_t[bytes](), std::default_delete<uint8_t[]>());
  if (!allocation.memory) return result(kCudaErrorOutOfMemory);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  *pointer = r.newAddress(bytes);
  r.allocations.emplace(*pointer, std::move(allocation));
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* pointer, size_t bytes) {
  STANDIN_INJECT("cuMemAlloc_v2");
  if (CUresult rc = checkInitialized()) return rc;
  if (!pointer || bytes == 0) return result(kCudaErrorInvalidValue);
  return allocateDevice(bytes, pointer);
}

STANDIN_EXPORT CUresult cuMemAllocPitch_v2(CUdeviceptr* pointer, size_t* pitch, size_t widthInBytes, size_t height,
                                           unsigned int elementSizeBytes) {
  STANDIN_INJECT("cuMemAllocPitch_v2");
  if (CUresult rc = checkInitialized()) return rc;
  if (!pointer || !pitch || widthInBytes == 0 || height == 0) return result(kCudaErrorInvalidValue);
  // The element size is checked but has no influence on the pitch.
  if (elementSizeBytes != 4 && elementSizeBytes != 8 && elementSizeBytes != 16) return result(kCudaErrorInvalidValue);
  // Rounds the width up to a multiple of 512: 512 stays 512 and 513 becomes 1024. Three rows of
  // 600 bytes therefore take 3 * 1024 = 3072 bytes.
  const size_t rowPitch = (widthInBytes + kPitchAlignment - 1) / kPitchAlignment * kPitchAlignment;
  if (CUresult rc = allocateDevice(rowPitch * height, pointer)) return rc;
  *pitch = rowPitch;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemFree_v2(CUdeviceptr pointer) {
  STANDIN_INJECT("cuMemFree_v2");
  if (CUresult rc = checkInitialized()) return rc;
  // Freeing address 0 does nothing and succeeds.
  if (pointer == 0) return CUDA_SUCCESS;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The address must be the exact base of a live allocation. One inside a block, or one already
  // freed, gives an invalid value error.
  auto it = r.allocations.find(pointer);
  if (it == r.allocations.end()) return result(kCudaErrorInvalidValue);
  // The range is remembered before the entry goes. The memory itself is released when the last
  // view held by a queued copy is gone.
  r.freed.emplace(it->first, it->second.size);
  r.allocations.erase(it);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemAllocHost_v2(void** pointer, size_t bytes) {
  STANDIN_INJECT("cuMemAllocHost_v2");
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  if (!pointer || bytes == 0) return result(kCudaErrorInvalidValue);
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return result(kCudaErrorOutOfMemory);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The size is kept for two uses: munmap needs it in cuMemFreeHost, and resolveCopySide needs it
  // to refuse copies past the end.
  r.hostAllocations.emplace(block, bytes);
  *pointer = block;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemFreeHost(void* pointer) {
  STANDIN_INJECT("cuMemFreeHost");
  if (CUresult rc = checkInitialized()) return rc;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.hostAllocations.find(pointer);
  if (it == r.hostAllocations.end()) return result(kCudaErrorInvalidValue);
  // The block is unmapped at once. A queued copy holds just a bare pointer to host memory, so the
  // caller must let such copies finish before freeing it.
  munmap(it->first, it->second);
  r.hostAllocations.erase(it);
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* copy) {
  STANDIN_INJECT("cuMemcpy2D_v2");
  if (CUresult rc = checkInitialized()) return rc;
  uint64_t ticket = 0;
  std::shared_ptr<Stream> stream;
  if (CUresult rc = queueCopy2D(copy, ticket, stream)) return rc;
  // A synchronous copy on the default stream runs after the work queued
  // before it and returns once it is done.
  return ticket ? stream->synchronize(ticket) : CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* copy, CUstream stream) {
  STANDIN_INJECT("cuMemcpy2DAsync_v2");
  if (CUresult rc = checkInitialized()) return rc;
  if (stream) return result(kCudaErrorInvalidHandle);  // only the default stream exists
  uint64_t ticket = 0;
  std::shared_ptr<Stream> queue;
  // The result covers the checks and the queueing only; the caller learns that the copy has
  // finished by synchronizing or querying the stream or an event.
  return queueCopy2D(copy, ticket, queue);
}

// `stream` (only the default stream, 0, exists) of the current context.
static CUresult currentStream(CUstream stream, std::shared_ptr<Stream>& queue) {
  if (CUresult rc = checkInitialized()) return rc;
  if (stream) return result(kCudaErrorInvalidHandle);
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  queue = current->stream;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuStreamSynchronize(CUstream stream) {
  STANDIN_INJECT("cuStreamSynchronize");
  std::shared_ptr<Stream> queue;
  if (CUresult rc = currentStream(stream, queue)) return rc;
  return queue->synchronizeAll();
}

STANDIN_EXPORT CUresult cuStreamQuery(CUstream stream) {
  STANDIN_INJECT("cuStreamQuery");
  std::shared_ptr<Stream> queue;
  if (CUresult rc = currentStream(stream, queue)) return rc;
  // Unfinished work takes precedence over an error: the stream's error is reported only once the
  // stream is idle.
  if (!queue->idle()) {
    countBusyQuery();
    return result(kCudaErrorNotReady);
  }
  return queue->error();
}

STANDIN_EXPORT CUresult cuImportExternalSemaphore(CUexternalSemaphore* semaphore,
                                                  const CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC* desc) {
  STANDIN_INJECT("cuImportExternalSemaphore");
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  if (!semaphore || !desc || desc->flags != 0) return result(kCudaErrorInvalidValue);
  // An opaque descriptor is a valid kind of handle that is not emulated here, so it gets "not
  // supported", whereas other types are invalid arguments.
  if (desc->type == CU_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD) return result(kCudaErrorNotSupported);
  if (desc->type != CU_EXTERNAL_SEMAPHORE_HANDLE_TYPE_TIMELINE_SEMAPHORE_FD) return result(kCudaErrorInvalidValue);
  const int fd = desc->handle.fd;
  struct stat st {};
  // The timeline occupies 16 bytes of the file; a shorter file would be mapped beyond its end.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 16) return result(kCudaErrorInvalidValue);
  auto object = std::make_shared<SemaphoreObject>();
  object->memory = mapShared(fd, 16);
  if (!object->memory) return result(kCudaErrorOutOfMemory);
  object->context = context;
  object->fd = fd;
  object->file = fileIdOf(fd);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  *semaphore = r.newHandle<CUexternalSemaphore>(0x5e);
  r.semaphores.emplace(*semaphore, std::move(object));
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuDestroyExternalSemaphore(CUexternalSemaphore semaphore) {
  STANDIN_INJECT("cuDestroyExternalSemaphore");
  if (CUresult rc = checkInitialized()) return rc;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.semaphores.find(semaphore);
  if (it == r.semaphores.end()) return result(kCudaErrorInvalidHandle);
  // Read once, so the number in the message is the one that was tested. The destruction continues
  // regardless: queued operations hold the mapping themselves and can still run.
  if (const int outstanding = *it->second->outstanding; outstanding > 0) {
    recordViolation("external semaphore destroyed with " + std::to_string(outstanding) +
                    " wait(s) or signal(s) of it still queued");
  }
  closeOwned(it->second->fd, it->second->file);
  r.semaphores.erase(it);
  return CUDA_SUCCESS;
}

// Resolves the semaphores of a wait or signal on the current context's
// default stream.
static CUresult semaphoreBatch(const CUexternalSemaphore* semaphores, const CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS* params,
                               unsigned count, CUstream stream, std::shared_ptr<Stream>& queue,
                               std::vector<std::shared_ptr<SemaphoreObject>>& objects) {
  // Takes wait and signal parameters alike, as both names stand for one type in the header. All
  // handles are checked before the caller queues anything, so one bad entry refuses the whole
  // batch.
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  if (count > 0 && (!semaphores || !params)) return result(kCudaErrorInvalidValue);
  if (stream) return result(kCudaErrorInvalidHandle);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (unsigned i = 0; i < count; ++i) {
    auto it = r.semaphores.find(semaphores[i]);
    // A semaphore imported in another context is refused just like an unknown handle.
    if (it == r.semaphores.end() || it->second->context != context) return result(kCudaErrorInvalidHandle);
    if (params[i].flags != 0) return result(kCudaErrorInvalidValue);
    objects.push_back(it->second);
  }
  queue = current->stream;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuWaitExternalSemaphoresAsync(const CUexternalSemaphore* semaphores,
                                                      const CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS* params, unsigned count,
                                                      CUstream stream) {
  STANDIN_INJECT("cuWaitExternalSemaphoresAsync");
  std::shared_ptr<Stream> queue;
  std::vector<std::shared_ptr<SemaphoreObject>> objects;
  if (CUresult rc = semaphoreBatch(semaphores, params, count, stream, queue, objects)) return rc;
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t value = params[i].params.fence.value;
    // A value already reached cannot block: that wait completes at once.
    const bool reached = timelineValue(objects[i]->memory.get()) >= value;
    // Captured by the queued callable, so the semaphore counts as in use until the stream lets go
    // of that callable.
    auto work = std::make_shared<OutstandingWork>(objects[i]->outstanding);
    queue->enqueue([memory = objects[i]->memory, value, work](
                       const std::atomic<bool>& stop) { return waitTimeline(memory, value, stop); },
                   false, reached);
  }
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuSignalExternalSemaphoresAsync(const CUexternalSemaphore* semaphores,
                                                        const CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS* params,
                                                        unsigned count, CUstream stream) {
  STANDIN_INJECT("cuSignalExternalSemaphoresAsync");
  std::shared_ptr<Stream> queue;
  std::vector<std::shared_ptr<SemaphoreObject>> objects;
  if (CUresult rc = semaphoreBatch(semaphores, params, count, stream, queue, objects)) return rc;
  // Timeline values strictly increase: a signal must exceed the value and
  // every signal already queued. The whole batch is refused, or none of it.
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Highest value accepted so far for each semaphore in this batch, so that one named twice is
    // compared with its own earlier entry. If 5 is the highest queued, a batch of 6 and 7 passes,
    // while 7 and 6 is refused at the second entry.
    std::map<SemaphoreObject*, uint64_t> highest;
    for (unsigned i = 0; i < count; ++i) {
      SemaphoreObject* object = objects[i].get();
      const uint64_t value = params[i].params.fence.value;
      // emplace inserts only at the first sight of a semaphore; later it returns the existing
      // entry with the value of the earlier signal.
      auto [it, fresh] = highest.emplace(object, object->highestSignal);
      // The other side can raise the counter past everything queued here, so both values have to
      // be considered.
      const uint64_t floor = std::max(it->second, timelineValue(object->memory.get()));
      if (value <= floor) {
        recordViolation("timeline semaphore signalled with " + std::to_string(value) + ", not above " +
                        std::to_string(floor));
        return result(kCudaErrorInvalidValue);
      }
      it->second = value;
    }
    // Reached only when every entry has passed, so a refused batch leaves the recorded maximum as
    // it was.
    for (const auto& [object, value] : highest) object->highestSignal = value;
  }
  // Queued after the registry lock is released, since an operation may run at once on this thread.
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t value = params[i].params.fence.value;
    auto work = std::make_shared<OutstandingWork>(objects[i]->outstanding);
    queue->enqueue([memory = objects[i]->memory, file = objects[i]->file, value, work](const std::atomic<bool>&) {
      // The other side may have raised it meanwhile: still no step back.
      if (const uint64_t current = timelineValue(memory.get()); value <= current) {
        recordViolation("timeline semaphore signalled with " + std::to_string(value) + ", not above its value " +
                        std::to_string(current));
        return CUDA_SUCCESS;
      }
      // Recorded first: whoever sees the new value also finds it recorded.
      recordSignal(file, value);
      timelineSignal(memory.get(), value);
      return CUDA_SUCCESS;
    });
  }
  return CUDA_SUCCESS;
}

// The caller gets a share, so an event destroyed by another thread during a call stays valid until
// that call ends.
static std::shared_ptr<EventObject> findEvent(CUevent event) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.events.find(event);
  return it == r.events.end() ? nullptr : it->second;
}

STANDIN_EXPORT CUresult cuEventCreate(CUevent* event, unsigned int flags) {
  STANDIN_INJECT("cuEventCreate");
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  if (!event || (flags & ~7u) != 0) return result(kCudaErrorInvalidValue);
  // An interprocess event is accepted only with timing disabled: flag 4 alone is refused, and 4
  // together with CU_EVENT_DISABLE_TIMING is allowed.
  if ((flags & kEventInterprocess) && !(flags & CU_EVENT_DISABLE_TIMING)) return result(kCudaErrorInvalidValue);
  auto object = std::make_shared<EventObject>();
  object->context = context;
  object->flags = flags;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  *event = r.newHandle<CUevent>(0xe7);
  r.events.emplace(*event, std::move(object));
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuEventRecord(CUevent event, CUstream stream) {
  STANDIN_INJECT("cuEventRecord");
  if (CUresult rc = checkInitialized()) return rc;
  CUcontext context;
  std::shared_ptr<ContextObject> current;
  if (CUresult rc = currentContext(context, current)) return rc;
  if (stream) return result(kCudaErrorInvalidHandle);
  std::shared_ptr<EventObject> object = findEvent(event);
  // The event must come from the same context as the stream it is recorded on.
  if (!object || object->context != context) return result(kCudaErrorInvalidHandle);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(object->mutex);
    // If an event is recorded twice before the stream gets there, the first operation carries
    // generation 1, finds 2 in the object and does nothing; `done` stays false until the second
    // one runs.
    generation = ++object->generation;
    object->done = false;
  }
  // Unlocked: the record may run at once, on this thread.
  const uint64_t ticket = current->stream->enqueue([object, generation](const std::atomic<bool>&) {
    std::lock_guard<std::mutex> eventLock(object->mutex);
    if (object->generation == generation) {
      object->done = true;
      object->time = Clock::now();
    }
    return CUDA_SUCCESS;
  });
  std::lock_guard<std::mutex> lock(object->mutex);
  // Another thread may have recorded the event again between queueing and this line; its newer
  // ticket must not be overwritten by the older one.
  if (object->generation == generation) object->ticket = ticket;
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuEventQuery(CUevent event) {
  STANDIN_INJECT("cuEventQuery");
  if (CUresult rc = checkInitialized()) return rc;
  std::shared_ptr<EventObject> object = findEvent(event);
  if (!object) return result(kCudaErrorInvalidHandle);
  // Looked up before the event's mutex is taken, so the registry mutex is not acquired while that
  // one is held.
  std::shared_ptr<Stream> stream = streamOf(object->context);
  std::lock_guard<std::mutex> lock(object->mutex);
  // An event that was never recorded counts as complete, even when its context is gone.
  if (object->ticket == 0) return CUDA_SUCCESS;
  if (!stream) return result(kCudaErrorInvalidContext);
  if (!stream->completed(object->ticket)) return result(kCudaErrorNotReady);
  return stream->error();
}

STANDIN_EXPORT CUresult cuEventSynchronize(CUevent event) {
  STANDIN_INJECT("cuEventSynchronize");
  if (CUresult rc = checkInitialized()) return rc;
  std::shared_ptr<EventObject> object = findEvent(event);
  if (!object) return result(kCudaErrorInvalidHandle);
  uint64_t ticket;
  {
    // Only the ticket is read under the lock. The queued record needs this mutex to run, so
    // waiting with it held would block the very work being waited for.
    std::lock_guard<std::mutex> lock(object->mutex);
    ticket = object->ticket;
  }
  if (ticket == 0) return CUDA_SUCCESS;
  std::shared_ptr<Stream> stream = streamOf(object->context);
  if (!stream) return result(kCudaErrorInvalidContext);
  return stream->synchronize(ticket);
}

STANDIN_EXPORT CUresult cuEventElapsedTime(float* milliseconds, CUevent start, CUevent end) {
  STANDIN_INJECT("cuEventElapsedTime");
  if (CUresult rc = checkInitialized()) return rc;
  if (!milliseconds) return result(kCudaErrorInvalidValue);
  std::shared_ptr<EventObject> first = findEvent(start);
  std::shared_ptr<EventObject> second = findEvent(end);
  if (!first || !second) return result(kCudaErrorInvalidHandle);
  Clock::time_point from, to;
  // The events are locked one after the other, so passing the same event as start and end cannot
  // deadlock. An event without timing or without a recording gives an invalid handle, one whose
  // record has not run yet gives "not ready". The difference is negative when `end` was reached
  // before `start`.
  for (auto [object, time] : {std::pair{first.get(), &from}, std::pair{second.get(), &to}}) {
    std::lock_guard<std::mutex> lock(object->mutex);
    if ((object->flags & CU_EVENT_DISABLE_TIMING) || object->ticket == 0) return result(kCudaErrorInvalidHandle);
    if (!object->done) return result(kCudaErrorNotReady);
    *time = object->time;
  }
  *milliseconds = std::chrono::duration<float, std::milli>(to - from).count();
  return CUDA_SUCCESS;
}

STANDIN_EXPORT CUresult cuEventDestroy_v2(CUevent event) {
  STANDIN_INJECT("cuEventDestroy_v2");
  if (CUresult rc = checkInitialized()) return rc;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // A record still queued keeps the object alive until it has run.
  return r.events.erase(event) ? CUDA_SUCCESS : result(kCudaErrorInvalidHandle);
}

namespace {

struct ErrorText {
  int code;
  const char* name;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {4, "CUDA_ERROR_DEINITIALIZED", "driver shutting down"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM", "OS call failed or operation not supported on this OS"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {600, "CUDA_ERROR_NOT_READY", "device not ready"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {702, "CUDA_ERROR_LAUNCH_TIMEOUT", "the launch timed out and was terminated"},
    {801, "CUDA_ERROR_NOT_SUPPORTED", "operation not supported"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

// Null when the table has no entry for the code; both callers turn that into a null string and an
// invalid value error.
const ErrorText* findErrorText(CUresult code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

// Like cuGetErrorString, it works before cuInit, so a failure of the initialization itself can be
// put into words.
STANDIN_EXPORT CUresult cuGetErrorName(CUresult error, const char** name) {
  STANDIN_INJECT("cuGetErrorName");
  if (!name) return result(kCudaErrorInvalidValue);
  const ErrorText* entry = findErrorText(error);
  // As the driver does for a code it does not know.
  *name = entry ? entry->name : nullptr;
  return entry ? CUDA_SUCCESS : result(kCudaErrorInvalidValue);
}

STANDIN_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
  STANDIN_INJECT("cuGetErrorString");
  if (!text) return result(kCudaErrorInvalidValue);
  const ErrorText* entry = findErrorText(error);
  *text = entry ? entry->text : nullptr;
  return entry ? CUDA_SUCCESS : result(kCudaErrorInvalidValue);
}

// The exported functions have exactly the driver's signatures.
static_assert(std::is_same_v<decltype(&cuInit), tcuInit*>);
// Callers reach these functions through pointers of the header's types, where a wrong parameter
// list would go unnoticed until the call; here it stops the build. The functions declared by hand
// above have no such type to be compared with.
static_assert(std::is_same_v<decltype(&cuDeviceGetCount), tcuDeviceGetCount*>);
static_assert(std::is_same_v<decltype(&cuDeviceGet), tcuDeviceGet*>);
static_assert(std::is_same_v<decltype(&cuDeviceGetUuid), tcuDeviceGetUuid*>);
static_assert(std::is_same_v<decltype(&cuDeviceGetName), tcuDeviceGetName*>);
static_assert(std::is_same_v<decltype(&cuCtxCreate_v2), tcuCtxCreate_v2*>);
static_assert(std::is_same_v<decltype(&cuCtxPushCurrent_v2), tcuCtxPushCurrent_v2*>);
static_assert(std::is_same_v<decltype(&cuCtxPopCurrent_v2), tcuCtxPopCurrent_v2*>);
static_assert(std::is_same_v<decltype(&cuCtxDestroy_v2), tcuCtxDestroy_v2*>);
static_assert(std::is_same_v<decltype(&cuMemAlloc_v2), tcuMemAlloc_v2*>);
static_assert(std::is_same_v<decltype(&cuMemAllocPitch_v2), tcuMemAllocPitch_v2*>);
static_assert(std::is_same_v<decltype(&cuMemFree_v2), tcuMemFree_v2*>);
static_assert(std::is_same_v<decltype(&cuMemcpy2D_v2), tcuMemcpy2D_v2*>);
static_assert(std::is_same_v<decltype(&cuMemcpy2DAsync_v2), tcuMemcpy2DAsync_v2*>);
static_assert(std::is_same_v<decltype(&cuStreamSynchronize), tcuStreamSynchronize*>);
static_assert(std::is_same_v<decltype(&cuStreamQuery), tcuStreamQuery*>);
static_assert(std::is_same_v<decltype(&cuGetErrorName), tcuGetErrorName*>);
static_assert(std::is_same_v<decltype(&cuGetErrorString), tcuGetErrorString*>);
static_assert(std::is_same_v<decltype(&cuEventCreate), tcuEventCreate*>);
static_assert(std::is_same_v<decltype(&cuEventDestroy_v2), tcuEventDestroy_v2*>);
static_assert(std::is_same_v<decltype(&cuEventSynchronize), tcuEventSynchronize*>);
static_assert(std::is_same_v<decltype(&cuEventQuery), tcuEventQuery*>);
static_assert(std::is_same_v<decltype(&cuEventRecord), tcuEventRecord*>);
static_assert(std::is_same_v<decltype(&cuImportExternalMemory), tcuImportExternalMemory*>);
static_assert(std::is_same_v<decltype(&cuDestroyExternalMemory), tcuDestroyExternalMemory*>);
static_assert(std::is_same_v<decltype(&cuExternalMemoryGetMappedBuffer), tcuExternalMemoryGetMappedBuffer*>);
static_assert(std::is_same_v<decltype(&cuImportExternalSemaphore), tcuImportExternalSemaphore*>);
static_assert(std::is_same_v<decltype(&cuDestroyExternalSemaphore), tcuDestroyExternalSemaphore*>);
static_assert(std::is_same_v<decltype(&cuSignalExternalSemaphoresAsync), tcuSignalExternalSemaphoresAsync*>);
static_assert(std::is_same_v<decltype(&cuWaitExternalSemaphoresAsync), tcuWaitExternalSemaphoresAsync*>);
