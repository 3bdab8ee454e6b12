/*
 * Drives a CUDA driver library through its C entry points and checks what it reports back, with no
 * link-time dependency on it. Each test gets a fixture that loads the library, creates a context
 * and, after the test, destroys it and demands that no context, held descriptor or recorded misuse
 * is left. A RendererFixture plays the exporting side: its file descriptors are imported, its
 * pixels are read back by device copies, and its two timelines gate and receive the work queued on
 * the default stream. Control calls such as violations(), failCall() and waitForBlockedWaits()
 * change the library's behaviour or observe what the CUDA calls cannot show.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <ffnvcodec/dynlink_cuda.h>

#include "renderer_fixture.h"
#include "standin_control.h"
#include "video_codec.h"

namespace velto::standin {
namespace {

using namespace std::chrono_literals;

constexpr auto kGuard = 10s;  // hang guard of the waits below, never reached when all is well

// The driver functions, resolved the way the production loader resolves them.
struct Cuda {
  // Must stay the first member: default member initializers run in declaration order, and every
  // pointer below is looked up through this handle.
  void* library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  // F is a plain function type such as tcuInit, hence the F* results. dlsym gives null for a name
  // the library does not export, so a symbol has to exist there before a test calls through its
  // pointer.
  template <class F>
  F* get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(library, name));
  }
  tcuInit* init = get<tcuInit>("cuInit");
  tcuDeviceGetCount* deviceGetCount = get<tcuDeviceGetCount>("cuDeviceGetCount");
  tcuDeviceGet* deviceGet = get<tcuDeviceGet>("cuDeviceGet");
  tcuDeviceGetUuid* deviceGetUuid = get<tcuDeviceGetUuid>("cuDeviceGetUuid");
  tcuDeviceGetName* deviceGetName = get<tcuDeviceGetName>("cuDeviceGetName");
  // The string is the exported symbol itself, so the version suffix has to be spelled out: dlsym
  // knows nothing of header macros that map an unversioned name to its _v2 form.
  tcuCtxCreate_v2* ctxCreate = get<tcuCtxCreate_v2>("cuCtxCreate_v2");
  tcuCtxPushCurrent_v2* ctxPush = get<tcuCtxPushCurrent_v2>("cuCtxPushCurrent_v2");
  tcuCtxPopCurrent_v2* ctxPop = get<tcuCtxPopCurrent_v2>("cuCtxPopCurrent_v2");
  tcuCtxDestroy_v2* ctxDestroy = get<tcuCtxDestroy_v2>("cuCtxDestroy_v2");
  tcuImportExternalMemory* importMemory = get<tcuImportExternalMemory>("cuImportExternalMemory");
  tcuExternalMemoryGetMappedBuffer* mapBuffer = get<tcuExternalMemoryGetMappedBuffer>("cuExternalMemoryGetMappedBuffer");
  tcuDestroyExternalMemory* destroyMemory = get<tcuDestroyExternalMemory>("cuDestroyExternalMemory");
  tcuImportExternalSemaphore* importSemaphore = get<tcuImportExternalSemaphore>("cuImportExternalSemaphore");
  tcuDestroyExternalSemaphore* destroySemaphore = get<tcuDestroyExternalSemaphore>("cuDestroyExternalSemaphore");
  tcuWaitExternalSemaphoresAsync* wait = get<tcuWaitExternalSemaphoresAsync>("cuWaitExternalSemaphoresAsync");
  tcuSignalExternalSemaphoresAsync* signal = get<tcuSignalExternalSemaphoresAsync>("cuSignalExternalSemaphoresAsync");
  tcuEventCreate* eventCreate = get<tcuEventCreate>("cuEventCreate");
  tcuEventRecord* eventRecord = get<tcuEventRecord>("cuEventRecord");
  tcuEventQuery* eventQuery = get<tcuEventQuery>("cuEventQuery");
  tcuEventSynchronize* eventSynchronize = get<tcuEventSynchronize>("cuEventSynchronize");
  tcuEventDestroy_v2* eventDestroy = get<tcuEventDestroy_v2>("cuEventDestroy_v2");
  // The signature is written by hand instead of taken from a tcu type, so the compiler cannot
  // check it against the library. The order is result in milliseconds, start event, end event.
  CUresult (*eventElapsed)(float*, CUevent, CUevent) =
      reinterpret_cast<CUresult (*)(float*, CUevent, CUevent)>(dlsym(library, "cuEventElapsedTime"));
  tcuStreamQuery* streamQuery = get<tcuStreamQuery>("cuStreamQuery");
  tcuStreamSynchronize* streamSynchronize = get<tcuStreamSynchronize>("cuStreamSynchronize");
  tcuMemFree_v2* memFree = get<tcuMemFree_v2>("cuMemFree_v2");
  tcuMemcpy2D_v2* memcpy2D = get<tcuMemcpy2D_v2>("cuMemcpy2D_v2");
  tcuGetErrorName* errorName = get<tcuGetErrorName>("cuGetErrorName");

  // Runs when gtest deletes the fixture, which is after TearDown, so the context is still
  // destroyed through a loaded library.
  ~Cuda() {
    if (library) dlclose(library);
  }
};

class CudaStandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before any driver call so that settings of an earlier test in the same process do not
    // leak in. DevicesAreDeterministicAndCountable, for one, ends with a device count of 0 and
    // does not set it back.
    reset();
    ASSERT_NE(cuda.library, nullptr) << dlerror();
    ASSERT_EQ(cuda.init(0), CUDA_SUCCESS);
    // Also makes the context current on this thread, which is why the tests can create events and
    // import objects without a push of their own.
    ASSERT_EQ(cuda.ctxCreate(&context, 0, 0), CUDA_SUCCESS);
  }
  void TearDown() override {
    // Null when the test destroyed the context itself, or when SetUp failed before creating it:
    // gtest runs TearDown in that case too. A test that destroys the context must therefore null
    // this field.
    if (context) {
      EXPECT_EQ(cuda.ctxDestroy(context), CUDA_SUCCESS);
    }
    // Checked after the context is gone, since destroying it releases what it still owns. A test
    // that provokes misuse on purpose has to call reset() before it ends, or the last check fails
    // it.
    EXPECT_EQ(liveObjects().contexts, 0);
    EXPECT_EQ(liveObjects().heldDescriptors, 0);
    EXPECT_EQ(violations(), std::vector<std::string>{});
  }

  // On success the driver takes over `fd` and closes it when the memory is destroyed, so the
  // caller must not close it. On failure it remains the caller's to close or to import again.
  CUresult importImage(int fd, uint64_t size, CUexternalMemory& memory) {
    CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
    desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
    desc.handle.fd = fd;
    desc.size = size;
    return cuda.importMemory(&memory, &desc);
  }
  // The zeroed descriptor leaves the offset at 0, so the mapping starts at the first byte of the
  // memory.
  CUresult mapWhole(CUexternalMemory memory, uint64_t size, CUdeviceptr& pointer) {
    CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};
    desc.size = size;
    return cuda.mapBuffer(&pointer, memory, &desc);
  }
  // Ownership of `fd` passes on success as in importImage; destroying the semaphore, or the
  // context with it, closes the descriptor.
  CUresult importTimeline(int fd, CUexternalSemaphore& semaphore) {
    CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC desc{};
    desc.type = CU_EXTERNAL_SEMAPHORE_HANDLE_TYPE_TIMELINE_SEMAPHORE_FD;
    desc.handle.fd = fd;
    return cuda.importSemaphore(&semaphore, &desc);
  }
  // Device rows to host, pitch `pitch` on both sides.
  CUresult download(CUdeviceptr source, void* host, size_t pitch, size_t rowBytes, size_t rows) {
    // Zero initialisation keeps the x and y origins of both sides at 0, so the copy starts exactly
    // at `source` and at `host`.
    CUDA_MEMCPY2D copy{};
    copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = source;
    copy.srcPitch = pitch;
    copy.dstMemoryType = CU_MEMORYTYPE_HOST;
    copy.dstHost = host;
    copy.dstPitch = pitch;
    copy.WidthInBytes = rowBytes;
    copy.Height = rows;
    return cuda.memcpy2D(&copy);
  }
  // Queues a signal when `signal` is true, otherwise a wait, on the default stream (the null
  // argument). Everything sent this way, and the events recorded on the null stream, runs in one
  // order. Success means that the operation was queued: behind a blocked wait, a signal has not
  // yet raised its counter when this returns.
  CUresult onStream(CUexternalSemaphore semaphore, uint64_t value, bool signal) {
    CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS params{};
    params.params.fence.value = value;
    return signal ? cuda.signal(&semaphore, &params, 1, nullptr) : cuda.wait(&semaphore, &params, 1, nullptr);
  }

  Cuda cuda;
  CUcontext context = nullptr;
};

TEST_F(CudaStandinTest, MappedImportReadsTheRenderersPixels) {
  RendererFixture renderer(16, 8, 2);
  // Different fill values for the two images, so a comparison with image 1 cannot pass on the
  // pixels of image 0.
  renderer.fill(0, 1);
  renderer.fill(1, 2);
  auto targets = renderer.exportTargets();
  CUexternalMemory memory = nullptr;
  ASSERT_EQ(importImage(targets[1].fd, targets[1].size, memory), CUDA_SUCCESS);
  CUdeviceptr pointer = 0;
  ASSERT_EQ(mapWhole(memory, targets[1].size, pointer), CUDA_SUCCESS);

  // Four bytes per pixel and no row padding: 16 pixels make a pitch of 64, and 8 rows a copy of
  // 512 bytes.
  const size_t pitch = 4 * renderer.width();
  std::vector<uint8_t> host(renderer.imageSize());
  ASSERT_EQ(download(pointer, host.data(), pitch, pitch, renderer.height()), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(host.data(), renderer.pixels(1), host.size()), 0);
  // The same memory, not a copy taken at import.
  renderer.fill(1, 3);
  ASSERT_EQ(download(pointer, host.data(), pitch, pitch, renderer.height()), CUDA_SUCCESS);
  EXPECT_EQ(std::memcmp(host.data(), renderer.pixels(1), host.size()), 0);
  // One byte past the allocation is not device memory.
  EXPECT_EQ(download(pointer + 1, host.data(), pitch, pitch, renderer.height()), kCudaErrorInvalidValue);

  // The driver owns the imported descriptor until the memory is destroyed.
  EXPECT_TRUE(refersTo(targets[1].fd, renderer.imageFile(1)));
  EXPECT_EQ(cuda.destroyMemory(memory), CUDA_SUCCESS);
  EXPECT_FALSE(refersTo(targets[1].fd, renderer.imageFile(1)));
  EXPECT_EQ(closedDescriptors(), std::vector<FileId>{renderer.imageFile(1)});
  // A mapped buffer is freed on its own, even after its memory was destroyed. The second call
  // shows that the address is no longer known.
  EXPECT_EQ(cuda.memFree(pointer), CUDA_SUCCESS);
  EXPECT_EQ(cuda.memFree(pointer), kCudaErrorInvalidValue);
  // Image 0 was never imported, so its descriptor still belongs to the test.
  close(targets[0].fd);
}

TEST_F(CudaStandinTest, MemoryIsCheckedOnEveryUse) {
  RendererFixture renderer(16, 8, 1);
  auto targets = renderer.exportTargets();
  CUexternalMemory memory = nullptr;
  // Larger than the file, or not a file at all: refused, and the descriptor stays the caller's.
  EXPECT_EQ(importImage(targets[0].fd, targets[0].size + 1, memory), kCudaErrorInvalidValue);
  EXPECT_EQ(importImage(-1, targets[0].size, memory), kCudaErrorInvalidValue);
  EXPECT_TRUE(refersTo(targets[0].fd, renderer.imageFile(0)));
  // The same descriptor that was refused above, which shows that the refusal left it usable.
  ASSERT_EQ(importImage(targets[0].fd, targets[0].size, memory), CUDA_SUCCESS);
  CUdeviceptr pointer = 0;
  EXPECT_EQ(mapWhole(memory, targets[0].size + 1, pointer), kCudaErrorInvalidValue);
  ASSERT_EQ(mapWhole(memory, targets[0].size, pointer), CUDA_SUCCESS);
  // The CPU cannot read device memory: its addresses are not host addresses.
  EXPECT_GE(pointer, 0x800000000000ull);

  // A buffer outlives the destroyed memory until it is freed, but must not be read.
  ASSERT_EQ(cuda.destroyMemory(memory), CUDA_SUCCESS);
  std::vector<uint8_t> host(renderer.imageSize());
  EXPECT_EQ(download(pointer, host.data(), 64, 64, 8), kCudaErrorInvalidValue);
  // One entry, from the read after the destroy. The two refused imports and the oversized mapping
  // above returned errors without being recorded as misuse.
  ASSERT_EQ(violations().size(), 1u);
  EXPECT_EQ(cuda.memFree(pointer), CUDA_SUCCESS);
  EXPECT_EQ(download(pointer, host.data(), 64, 64, 8), kCudaErrorInvalidValue);
  EXPECT_EQ(violations().size(), 2u);
  reset();  // the two violations were the point
}

TEST_F(CudaStandinTest, StreamWaitHoldsLaterWorkUntilRenderDone) {
  RendererFixture renderer(4, 4, 1);
  CUexternalSemaphore renderDone = nullptr, presentDone = nullptr;
  // Kept in a variable because the last check needs the number after the driver has closed it.
  const int renderFd = renderer.exportRenderDone();
  ASSERT_EQ(importTimeline(renderFd, renderDone), CUDA_SUCCESS);
  ASSERT_EQ(importTimeline(renderer.exportPresentDone(), presentDone), CUDA_SUCCESS);
  CUevent before = nullptr, after = nullptr;
  ASSERT_EQ(cuda.eventCreate(&before, CU_EVENT_BLOCKING_SYNC), CUDA_SUCCESS);
  ASSERT_EQ(cuda.eventCreate(&after, CU_EVENT_BLOCKING_SYNC), CUDA_SUCCESS);

  // Queue order is: event `before`, wait for 5, event `after`, signal 5. The first must complete
  // while the wait blocks; the last two must not move until renderDone reaches 5.
  ASSERT_EQ(cuda.eventRecord(before, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(onStream(renderDone, 5, false), CUDA_SUCCESS);  // returns at once
  ASSERT_EQ(cuda.eventRecord(after, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(onStream(presentDone, 5, true), CUDA_SUCCESS);

  // Makes sure that the stream has really reached the wait. Without it, the checks after advancing
  // to 4 could pass merely because the queue had not been worked through yet.
  ASSERT_TRUE(waitForBlockedWaits(1, kGuard));
  EXPECT_EQ(cuda.eventSynchronize(before), CUDA_SUCCESS);
  renderer.advanceRenderDone(4);  // not yet
  EXPECT_EQ(cuda.eventQuery(after), kCudaErrorNotReady);
  float ms = 0;
  EXPECT_EQ(cuda.eventElapsed(&ms, before, after), kCudaErrorNotReady);
  EXPECT_EQ(renderer.presentDoneValue(), 0u);

  renderer.advanceRenderDone(5);
  EXPECT_EQ(cuda.eventSynchronize(after), CUDA_SUCCESS);
  // Synchronising on `after` covers work up to that event, and the signal is queued behind it, so
  // the signal needs a wait of its own.
  EXPECT_TRUE(renderer.waitPresentDone(5, kGuard));
  EXPECT_EQ(signalledValues(renderer.presentDoneFile()), std::vector<uint64_t>{5});
  // The renderer raised this timeline to 4 and then 5, yet the list is empty: it holds signals
  // made through the driver, not the renderer's own advances or the driver's waits.
  EXPECT_EQ(signalledValues(renderer.renderDoneFile()), std::vector<uint64_t>{});
  EXPECT_EQ(cuda.eventElapsed(&ms, before, after), CUDA_SUCCESS);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(blockedWaits(), 0);

  // A value already reached does not block.
  ASSERT_EQ(onStream(renderDone, 3, false), CUDA_SUCCESS);
  ASSERT_EQ(cuda.eventRecord(after, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuda.eventSynchronize(after), CUDA_SUCCESS);

  EXPECT_EQ(cuda.eventDestroy(before), CUDA_SUCCESS);
  EXPECT_EQ(cuda.eventDestroy(after), CUDA_SUCCESS);
  EXPECT_EQ(cuda.destroySemaphore(renderDone), CUDA_SUCCESS);
  EXPECT_EQ(cuda.destroySemaphore(presentDone), CUDA_SUCCESS);
  EXPECT_FALSE(refersTo(renderFd, renderer.renderDoneFile()));
}

TEST_F(CudaStandinTest, SemaphoresAreDestroyedOnlyOnceTheirQueuedWorkIsDone) {
  RendererFixture renderer(4, 4, 1);
  CUexternalSemaphore renderDone = nullptr, presentDone = nullptr;
  ASSERT_EQ(importTimeline(renderer.exportRenderDone(), renderDone), CUDA_SUCCESS);
  ASSERT_EQ(importTimeline(renderer.exportPresentDone(), presentDone), CUDA_SUCCESS);
  EXPECT_EQ(cuda.streamQuery(nullptr), CUDA_SUCCESS);  // nothing queued

  ASSERT_EQ(onStream(renderDone, 5, false), CUDA_SUCCESS);
  ASSERT_EQ(onStream(presentDone, 5, true), CUDA_SUCCESS);
  ASSERT_TRUE(waitForBlockedWaits(1, kGuard));
  EXPECT_EQ(cuda.streamQuery(nullptr), kCudaErrorNotReady);
  // A zero timeout is enough, because the busy query to be counted has already returned on the
  // line above.
  EXPECT_TRUE(waitForBusyStreamQueries(1, 0ms));
  renderer.advanceRenderDone(5);
  ASSERT_EQ(cuda.streamSynchronize(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuda.streamQuery(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(renderer.presentDoneValue(), 5u);
  EXPECT_EQ(violations(), std::vector<std::string>{});

  // Destroyed with a wait still queued: carried out, and noted as misuse.
  ASSERT_EQ(onStream(renderDone, 6, false), CUDA_SUCCESS);
  ASSERT_EQ(onStream(presentDone, 6, true), CUDA_SUCCESS);
  EXPECT_EQ(cuda.destroySemaphore(renderDone), CUDA_SUCCESS);
  EXPECT_EQ(cuda.destroySemaphore(presentDone), CUDA_SUCCESS);
  // One entry for each semaphore: the wait for 6 was still queued on renderDone and the signal of
  // 6 on presentDone.
  ASSERT_EQ(violations().size(), 2u);
  EXPECT_NE(violations()[0].find("destroyed with 1 wait(s) or signal(s) of it still queued"), std::string::npos);
  // The queued work still reads the renderer's memory, never freed memory.
  renderer.advanceRenderDone(6);
  ASSERT_EQ(cuda.streamSynchronize(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(renderer.presentDoneValue(), 6u);
  reset();  // the two violations were the point
}

TEST_F(CudaStandinTest, TimelineSignalsMustIncreaseTheValue) {
  RendererFixture renderer(4, 4, 1);
  CUexternalSemaphore renderDone = nullptr, presentDone = nullptr;
  ASSERT_EQ(importTimeline(renderer.exportRenderDone(), renderDone), CUDA_SUCCESS);
  ASSERT_EQ(importTimeline(renderer.exportPresentDone(), presentDone), CUDA_SUCCESS);
  ASSERT_EQ(onStream(presentDone, 3, true), CUDA_SUCCESS);
  EXPECT_EQ(onStream(presentDone, 3, true), kCudaErrorInvalidValue);
  EXPECT_EQ(onStream(presentDone, 2, true), kCudaErrorInvalidValue);
  ASSERT_EQ(onStream(presentDone, 4, true), CUDA_SUCCESS);
  EXPECT_EQ(renderer.presentDoneValue(), 4u);

  // Signals still queued behind a wait count as well.
  ASSERT_EQ(onStream(renderDone, 1, false), CUDA_SUCCESS);
  ASSERT_TRUE(waitForBlockedWaits(1, kGuard));
  // The counter still reads 4 while this signal waits in the queue. A following 5 is above the
  // counter but below the queued 6, and so it is refused, as is a second 6.
  ASSERT_EQ(onStream(presentDone, 6, true), CUDA_SUCCESS);
  EXPECT_EQ(onStream(presentDone, 5, true), kCudaErrorInvalidValue);
  EXPECT_EQ(onStream(presentDone, 6, true), kCudaErrorInvalidValue);
  renderer.advanceRenderDone(1);
  ASSERT_EQ(cuda.streamSynchronize(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(signalledValues(renderer.presentDoneFile()), (std::vector<uint64_t>{3, 4, 6}));
  // The four refused signals: 3 and 2 on the idle stream, then 5 and 6 behind the wait.
  EXPECT_EQ(violations().size(), 4u);
  EXPECT_EQ(cuda.destroySemaphore(renderDone), CUDA_SUCCESS);
  EXPECT_EQ(cuda.destroySemaphore(presentDone), CUDA_SUCCESS);
  reset();  // the refusals were the point
}

TEST_F(CudaStandinTest, SignalRecordsKeepAWindowOfEachSemaphore) {
  RendererFixture renderer(4, 4, 1);
  CUexternalSemaphore renderDone = nullptr, presentDone = nullptr;
  ASSERT_EQ(importTimeline(renderer.exportRenderDone(), renderDone), CUDA_SUCCESS);
  ASSERT_EQ(importTimeline(renderer.exportPresentDone(), presentDone), CUDA_SUCCESS);
  // A long run: a signal a frame on one semaphore, a few on the other.
  const uint64_t signals = 3 * kSignalWindow + 7;
  // Starts at 1 since the timeline begins at 0 and each signal has to raise it.
  for (uint64_t value = 1; value <= signals; ++value) ASSERT_EQ(onStream(presentDone, value, true), CUDA_SUCCESS);
  ASSERT_EQ(onStream(renderDone, 1, true), CUDA_SUCCESS);
  ASSERT_EQ(onStream(renderDone, 2, true), CUDA_SUCCESS);
  ASSERT_EQ(cuda.streamSynchronize(nullptr), CUDA_SUCCESS);
  EXPECT_EQ(renderer.presentDoneValue(), signals);

  const std::vector<uint64_t> kept = signalledValues(renderer.presentDoneFile());
  ASSERT_EQ(kept.size(), kSignalWindow);
  // The newest entries are kept, oldest first. With W for kSignalWindow, 3W + 7 signals leave the
  // values 2W + 8 to 3W + 7, which is W of them.
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], signals - kSignalWindow + 1 + i) << "at " << i;
  // The window is counted per semaphore: the long run on presentDone does not push out these two.
  EXPECT_EQ(signalledValues(renderer.renderDoneFile()), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(cuda.destroySemaphore(renderDone), CUDA_SUCCESS);
  EXPECT_EQ(cuda.destroySemaphore(presentDone), CUDA_SUCCESS);
}

TEST_F(CudaStandinTest, HangGuardFailsTheContext) {
  // Short, because the renderer never advances in this test and the wait below can end only
  // through the guard.
  setHangGuard(20ms);
  RendererFixture renderer(4, 4, 1);
  CUexternalSemaphore renderDone = nullptr;
  ASSERT_EQ(importTimeline(renderer.exportRenderDone(), renderDone), CUDA_SUCCESS);
  CUevent event = nullptr;
  ASSERT_EQ(cuda.eventCreate(&event, 0), CUDA_SUCCESS);
  ASSERT_EQ(onStream(renderDone, 1, false), CUDA_SUCCESS);
  ASSERT_EQ(cuda.eventRecord(event, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuda.eventSynchronize(event), kCudaErrorLaunchTimeout);
  ASSERT_EQ(violations().size(), 1u);
  // Sticky, as a GPU fault is: later work of the context fails too.
  ASSERT_EQ(cuda.eventRecord(event, nullptr), CUDA_SUCCESS);
  // Recording still succeeds in a failed context; the error shows up when the event is
  // synchronised.
  EXPECT_EQ(cuda.eventSynchronize(event), kCudaErrorLaunchTimeout);
  EXPECT_EQ(cuda.eventDestroy(event), CUDA_SUCCESS);
  // Clears the recorded timeout, which TearDown would otherwise report as misuse. The context
  // survives the call and is destroyed next.
  reset();
  // Destroying the context releases the semaphore and closes its descriptor.
  ASSERT_EQ(cuda.ctxDestroy(context), CUDA_SUCCESS);
  context = nullptr;
  EXPECT_EQ(closedDescriptors(), std::vector<FileId>{renderer.renderDoneFile()});
  EXPECT_EQ(liveObjects().semaphores, 0);
  EXPECT_EQ(liveObjects().events, 0);
}

TEST_F(CudaStandinTest, ContextsFollowTheThreadsStack) {
  CUcontext popped = nullptr;
  ASSERT_EQ(cuda.ctxPop(&popped), CUDA_SUCCESS);  // cuCtxCreate_v2 made it current
  EXPECT_EQ(popped, context);
  CUevent event = nullptr;
  // With an empty stack there is no current context, so creating an event and popping again are
  // both refused.
  EXPECT_EQ(cuda.eventCreate(&event, 0), kCudaErrorInvalidContext);
  EXPECT_EQ(cuda.ctxPop(&popped), kCudaErrorInvalidContext);
  ASSERT_EQ(cuda.ctxPush(context), CUDA_SUCCESS);
  EXPECT_EQ(cuda.eventCreate(&event, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuda.eventDestroy(event), CUDA_SUCCESS);
  EXPECT_EQ(cuda.eventDestroy(event), kCudaErrorInvalidHandle);
  ASSERT_EQ(cuda.ctxDestroy(context), CUDA_SUCCESS);  // also pops it
  EXPECT_EQ(cuda.ctxPush(context), kCudaErrorInvalidContext);
  EXPECT_EQ(cuda.ctxPop(&popped), kCudaErrorInvalidContext);
  context = nullptr;
}

TEST_F(CudaStandinTest, ADestroyedContextLeftOnAStackIsMisuse) {
  // Another thread has the context current while this one destroys it.
  std::mutex mutex;
  std::condition_variable changed;
  bool pushed = false, destroyed = false;
  CUresult afterwards = CUDA_SUCCESS;
  std::thread other([&] {
    cuda.ctxPush(context);
    // `pushed` and `destroyed` are guarded by this mutex. The lock is held from setting `pushed`
    // until the wait releases it, so the main thread destroys the context only while this thread
    // is parked with it on its stack.
    std::unique_lock<std::mutex> lock(mutex);
    pushed = true;
    changed.notify_all();
    changed.wait(lock, [&] { return destroyed; });
    CUevent event = nullptr;
    afterwards = cuda.eventCreate(&event, 0);
    CUcontext popped = nullptr;
    // Removes the dead context, so this thread ends with an empty stack.
    cuda.ctxPop(&popped);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return pushed; });
  }
  ASSERT_EQ(cuda.ctxDestroy(context), CUDA_SUCCESS);  // on top here, and popped
  context = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    destroyed = true;
  }
  changed.notify_all();
  // Joined before `afterwards` is read, as the other thread writes it without holding the lock.
  other.join();
  EXPECT_EQ(afterwards, kCudaErrorInvalidContext);
  ASSERT_EQ(violations().size(), 1u);
  EXPECT_NE(violations()[0].find("context destroyed while still on a thread's context stack"), std::string::npos);

  // Below the top of the destroying thread's own stack.
  CUcontext first = nullptr, second = nullptr;
  ASSERT_EQ(cuda.ctxCreate(&first, 0, 0), CUDA_SUCCESS);
  ASSERT_EQ(cuda.ctxCreate(&second, 0, 0), CUDA_SUCCESS);
  // `second` lies on top, so `first` cannot be popped and stays on the stack as a destroyed
  // context: the second violation. Destroying `second` afterwards pops it and adds none.
  ASSERT_EQ(cuda.ctxDestroy(first), CUDA_SUCCESS);
  EXPECT_EQ(violations().size(), 2u);
  ASSERT_EQ(cuda.ctxDestroy(second), CUDA_SUCCESS);
  CUcontext popped = nullptr;
  EXPECT_EQ(cuda.ctxPop(&popped), CUDA_SUCCESS);  // the destroyed first one
  EXPECT_EQ(popped, first);
  EXPECT_EQ(violations().size(), 2u);
  reset();  // the two violations were the point
}

TEST_F(CudaStandinTest, DevicesAreDeterministicAndCountable) {
  setDeviceCount(2);
  int count = 0;
  ASSERT_EQ(cuda.deviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 2);
  std::vector<std::array<uint8_t, 16>> uuids;
  for (int ordinal = 0; ordinal < 2; ++ordinal) {
    CUdevice device = -1;
    ASSERT_EQ(cuda.deviceGet(&device, ordinal), CUDA_SUCCESS);
    CUuuid uuid{};
    ASSERT_EQ(cuda.deviceGetUuid(&uuid, device), CUDA_SUCCESS);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), uuid.bytes, 16);
    EXPECT_EQ(bytes, deviceUuid(ordinal));
    uuids.push_back(bytes);
    char name[80];
    ASSERT_EQ(cuda.deviceGetName(name, sizeof(name), device), CUDA_SUCCESS);
    // deviceName() supplies a string, so this compares characters, not pointers.
    EXPECT_EQ(name, deviceName(ordinal));
  }
  EXPECT_NE(uuids[0], uuids[1]);
  char shortName[6];
  ASSERT_EQ(cuda.deviceGetName(shortName, sizeof(shortName), 1), CUDA_SUCCESS);
  // A buffer of 6 takes 5 characters and the terminator: the name is cut short, and still ends in
  // a null byte.
  EXPECT_STREQ(shortName, deviceName(1).substr(0, 5).c_str());

  setDeviceCount(0);
  ASSERT_EQ(cuda.deviceGetCount(&count), CUDA_SUCCESS);
  EXPECT_EQ(count, 0);
  CUdevice device = -1;
  EXPECT_EQ(cuda.deviceGet(&device, 0), kCudaErrorInvalidDevice);
}

TEST_F(CudaStandinTest, InjectedFailuresHitTheChosenCalls) {
  RendererFixture renderer(4, 4, 3);
  auto targets = renderer.exportTargets();
  // The second import fails; the first and third succeed.
  failCall("cuImportExternalMemory", kCudaErrorOutOfMemory, 1, 1);
  std::vector<CUresult> results;
  std::vector<CUexternalMemory> memories(3);
  for (size_t i = 0; i < 3; ++i) results.push_back(importImage(targets[i].fd, targets[i].size, memories[i]));
  // One failure after one call let through: the last two arguments of failCall are how many calls
  // fail and how many pass first.
  EXPECT_EQ(results, (std::vector<CUresult>{CUDA_SUCCESS, static_cast<CUresult>(kCudaErrorOutOfMemory), CUDA_SUCCESS}));
  // The failed import left its descriptor with the caller.
  EXPECT_TRUE(refersTo(targets[1].fd, renderer.imageFile(1)));
  close(targets[1].fd);
  EXPECT_EQ(cuda.destroyMemory(memories[0]), CUDA_SUCCESS);
  EXPECT_EQ(cuda.destroyMemory(memories[2]), CUDA_SUCCESS);

  // Every later call, until replaced.
  failCall("cuEventCreate", kCudaErrorUnknown, -1);
  CUevent event = nullptr;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cuda.eventCreate(&event, 0), kCudaErrorUnknown);
  // A count of 0 lifts the rule that -1 left in force for every call.
  failCall("cuEventCreate", kCudaErrorUnknown, 0);
  ASSERT_EQ(cuda.eventCreate(&event, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuda.eventDestroy(event), CUDA_SUCCESS);

  // Without a count the failure hits a single call, so the second cuInit succeeds.
  failCall("cuInit", kCudaErrorNoDevice);
  EXPECT_EQ(cuda.init(0), kCudaErrorNoDevice);
  EXPECT_EQ(cuda.init(0), CUDA_SUCCESS);
}

TEST_F(CudaStandinTest, ErrorNamesAreTheDriversNames) {
  const char* name = nullptr;
  ASSERT_EQ(cuda.errorName(static_cast<CUresult>(kCudaErrorInvalidValue), &name), CUDA_SUCCESS);
  EXPECT_STREQ(name, "CUDA_ERROR_INVALID_VALUE");
  ASSERT_EQ(cuda.errorName(static_cast<CUresult>(kCudaErrorLaunchTimeout), &name), CUDA_SUCCESS);
  EXPECT_STREQ(name, "CUDA_ERROR_LAUNCH_TIMEOUT");
  EXPECT_EQ(cuda.errorName(static_cast<CUresult>(12345), &name), kCudaErrorInvalidValue);
  // `name` still pointed at the previous result before this call, so null proves that an unknown
  // code overwrites it.
  EXPECT_EQ(name, nullptr);
}

}  // namespace
}  // namespace velto::standin
