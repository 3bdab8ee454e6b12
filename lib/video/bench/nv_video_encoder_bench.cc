// Cost of one frame on the encode path, on the GPU stand-in.
//
// BM_EncodeToDelegate times encode() until the delegate has the frame's
// Video (without pipelining encode returns only then). BM_StandinCallsPerFrame
// makes the same driver calls for one frame directly, without the library.
// The difference is the library's own cost per frame: its queue and thread
// hand-over, the kit, building the Video, the metrics and the delegate call.
// Both report `device_ns`, the stand-in's emulated GPU work per frame (copies
// and encodes), which neither side can avoid.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "null_metrics.h"
#include "nvidia/cuda_driver.h"
#include "nvidia/nv_video_encoder.h"
#include "nvidia/nvenc_library.h"
#include "renderer_fixture.h"
#include "standin_control.h"

namespace velto::remote {
namespace {

// Adds up the bytes delivered over the whole run. The sum has no lock, so it is read only after
// the benchmark loop has ended.
class CountingDelegate : public VideoEncoder::Delegate {
 public:
  // A null video adds nothing to the sum.
  void onFrameEncoded(std::unique_ptr<Video> video, void*) override {
    if (video) bytes += video->encoded_bitstream().size();
  }
  size_t bytes = 0;
};

// Two filled images of the benchmark's size, on a freshly reset stand-in.
std::unique_ptr<standin::RendererFixture> makeRenderer(const benchmark::State& state) {
  standin::reset();
  // The two ranges come from Args() as width and height. The image count of 2 must match the `id %
  // 2` index in both benchmark loops.
  auto renderer = std::make_unique<standin::RendererFixture>(static_cast<uint32_t>(state.range(0)),
                                                             static_cast<uint32_t>(state.range(1)), 2);
  renderer->fill(0, 1);
  renderer->fill(1, 2);
  return renderer;
}

// Adds the stand-in's device time per frame since `start` to the results.
void reportDeviceTime(benchmark::State& state, std::chrono::nanoseconds start) {
  // The busy time is a running total, so the caller's snapshot is subtracted. kAvgIterations then
  // divides by the iteration count: 5,000,000 ns over 1,000 frames is reported as 5,000.
  const std::chrono::nanoseconds busy = standin::deviceBusyTime() - start;
  state.counters["device_ns"] = benchmark::Counter(static_cast<double>(busy.count()), benchmark::Counter::kAvgIterations);
}

// Sets up the library's encoder against the fixture's images and semaphores, then times one
// encode() per iteration. A set-up failure marks the run as skipped and returns before the loop
// starts.
void BM_EncodeToDelegate(benchmark::State& state) {
  const std::unique_ptr<standin::RendererFixture> renderer = makeRenderer(state);
  auto metrics = std::make_shared<NullHostMetrics>();
  auto delegate = std::make_shared<CountingDelegate>();
  NvVideoEncoder encoder{metrics};
  VideoCodecSettings settings;
  settings.codec = VideoCodec::kHEVC;
  settings.width = renderer->width();
  settings.height = renderer->height();
  if (!encoder.initialize(settings, delegate, nullptr)) {
    state.SkipWithError("initialize failed");
    return;
  }
  int renderDone = renderer->exportRenderDone();
  int presentDone = renderer->exportPresentDone();
  if (!encoder.importVulkanTargets(renderer->exportTargets(), renderDone, presentDone)) {
    state.SkipWithError("import failed");
    return;
  }

  // Taken after set-up, so that only device work done in the loop counts towards `device_ns`.
  const std::chrono::nanoseconds deviceStart = standin::deviceBusyTime();
  // The id doubles as the timeline semaphore value, which has to rise with each signal. It is
  // incremented before use, so the frames are 1, 2, 3 and so on.
  uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    // Signalling the render semaphore and building the metadata are the caller's work, so they
    // stay outside the timed part. The semaphore reaches `id` before encode() is called, so the
    // time does not include a wait for rendering.
    state.PauseTiming();
    renderer->advanceRenderDone(id);
    auto metadata = std::make_unique<Metadata>();
    metadata->set_rendered_frame_id(id);
    metadata->add_views();
    state.ResumeTiming();
    // The images alternate: id 1 takes image 1, id 2 takes image 0. The metadata is moved away
    // here, which is why each iteration builds a new one.
    encoder.encode(id % 2, std::move(metadata), nullptr);
  }
  reportDeviceTime(state, deviceStart);
  // Uses the sum, so that the compiler cannot drop the counting as dead code.
  benchmark::DoNotOptimize(delegate->bytes);
  state.SetItemsProcessed(state.iterations());
}

// The stand-in objects of one encode session, made with direct driver calls.
struct RawSession {
  const CudaDriver& cu = cudaDriver();
  NV_ENCODE_API_FUNCTION_LIST nvenc{};
  // The null handles here and below record how far open() got. The destructor tests them to
  // release only what exists.
  CUcontext context = nullptr;
  std::vector<CUexternalMemory> memories;
  // `memories`, `pointers` and `registered` are filled in the order of the export targets, so one
  // index means the same image in all three.
  std::vector<CUdeviceptr> pointers;
  CUexternalSemaphore renderDone = nullptr;
  CUexternalSemaphore presentDone = nullptr;
  void* encoder = nullptr;
  std::vector<NV_ENC_REGISTERED_PTR> registered;
  NV_ENC_OUTPUT_PTR output = nullptr;

  // Runs the set-up in dependency order: context, imported memory and semaphores, encode session,
  // registered inputs, output buffer. It returns false at the first failure and leaves the
  // clean-up to the destructor.
  bool open(standin::RendererFixture& renderer) {
    CUdevice device = 0;
    // Success is zero in CUDA, so the chain stops at the first error. cuCtxCreate also makes the
    // new context current on this thread, so the imports below need no push.
    if (cu.cuInit(0) || cu.cuDeviceGet(&device, 0) || cu.cuCtxCreate_v2(&context, 0, device)) return false;
    for (const VideoEncoderImportTarget& target : renderer.exportTargets()) {
      CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
      desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
      desc.handle.fd = target.fd;
      desc.size = target.size;
      CUexternalMemory memory = nullptr;
      if (cu.cuImportExternalMemory(&memory, &desc)) return false;
      // Stored before the mapping is tried, so that the destructor also releases the memory when
      // the mapping fails.
      memories.push_back(memory);
      CUDA_EXTERNAL_MEMORY_BUFFER_DESC buffer{};
      buffer.size = target.size;
      CUdeviceptr pointer = 0;
      if (cu.cuExternalMemoryGetMappedBuffer(&pointer, memory, &buffer)) return false;
      pointers.push_back(pointer);
    }
    CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC semaphore{};
    semaphore.type = CU_EXTERNAL_SEMAPHORE_HANDLE_TYPE_TIMELINE_SEMAPHORE_FD;
    semaphore.handle.fd = renderer.exportRenderDone();
    if (cu.cuImportExternalSemaphore(&renderDone, &semaphore)) return false;
    // The descriptor is reused; only the file descriptor differs between the two semaphores.
    semaphore.handle.fd = renderer.exportPresentDone();
    if (cu.cuImportExternalSemaphore(&presentDone, &semaphore)) return false;

    loadNvencFunctions(nvenc);
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS session{};
    session.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    session.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    session.device = context;
    session.apiVersion = NVENCAPI_VERSION;
    if (nvenc.nvEncOpenEncodeSessionEx(&session, &encoder)) return false;
    NV_ENC_PRESET_CONFIG preset{};
    // The nested config carries its own version field, and NVENC checks both.
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    if (nvenc.nvEncGetEncodePresetConfigEx(encoder, NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_P3_GUID,
                                           NV_ENC_TUNING_INFO_LOW_LATENCY, &preset))
      return false;
    NV_ENC_CONFIG config = preset.presetCfg;
    // An interval of 1 means no B-frames, so each frame's output is ready without later input. The
    // infinite GOP avoids periodic key frames, which would make some iterations costlier than
    // others.
    config.frameIntervalP = 1;
    config.gopLength = NVENC_INFINITE_GOPLENGTH;
    NV_ENC_INITIALIZE_PARAMS params{};
    params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    params.encodeGUID = NV_ENC_CODEC_HEVC_GUID;
    params.presetGUID = NV_ENC_PRESET_P3_GUID;
    params.tuningInfo = NV_ENC_TUNING_INFO_LOW_LATENCY;
    params.encodeWidth = params.darWidth = params.maxEncodeWidth = renderer.width();
    params.encodeHeight = params.darHeight = params.maxEncodeHeight = renderer.height();
    params.frameRateNum = 60;
    params.frameRateDen = 1;
    // Lets the encoder choose the picture types, so frame() does not set any.
    params.enablePTD = 1;
    params.encodeConfig = &config;
    if (nvenc.nvEncInitializeEncoder(encoder, &params)) return false;
    // Registration needs an initialised encoder, so it cannot move above nvEncInitializeEncoder.
    for (CUdeviceptr pointer : pointers) {
      NV_ENC_REGISTER_RESOURCE resource{};
      resource.version = NV_ENC_REGISTER_RESOURCE_VER;
      resource.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
      resource.resourceToRegister = reinterpret_cast<void*>(pointer);
      resource.width = renderer.width();
      resource.height = renderer.height();
      // The pitch is in bytes: four per ABGR pixel with no row padding, so a width of 1920 gives
      // 7680.
      resource.pitch = 4 * renderer.width();
      resource.bufferFormat = NV_ENC_BUFFER_FORMAT_ABGR;
      resource.bufferUsage = NV_ENC_INPUT_IMAGE;
      if (nvenc.nvEncRegisterResource(encoder, &resource)) return false;
      registered.push_back(resource.registeredResource);
    }
    NV_ENC_CREATE_BITSTREAM_BUFFER create{};
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    // One output buffer is enough, because frame() locks and unlocks it before the next frame is
    // submitted.
    if (nvenc.nvEncCreateBitstreamBuffer(encoder, &create)) return false;
    output = create.bitstreamBuffer;
    return true;
  }

  // The driver calls that the encoder makes for one zero-copy frame.
  bool frame(uint64_t id, size_t index, uint32_t width, uint32_t height) {
    // Results are gathered with `&=`, which does not short-circuit. After a failure the later
    // calls still run, so the unlock, unmap, event destruction and context pop are not skipped.
    bool ok = cu.cuCtxPushCurrent_v2(context) == CUDA_SUCCESS;
    CUevent events[3] = {};
    // The events mark the start, the end of the render wait and the end of the encode. The
    // blocking flag makes cuEventSynchronize sleep instead of spin.
    for (CUevent& event : events) ok &= cu.cuEventCreate(&event, CU_EVENT_BLOCKING_SYNC) == CUDA_SUCCESS;
    ok &= cu.cuEventRecord(events[0], nullptr) == CUDA_SUCCESS;
    CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS wait{};
    wait.params.fence.value = id;
    // Queued on the default stream, between the first two events. The caller has already advanced
    // the semaphore to `id`.
    ok &= cu.cuWaitExternalSemaphoresAsync(&renderDone, &wait, 1, nullptr) == CUDA_SUCCESS;
    ok &= cu.cuEventRecord(events[1], nullptr) == CUDA_SUCCESS;

    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = registered[index];
    ok &= nvenc.nvEncMapInputResource(encoder, &map) == NV_ENC_SUCCESS;
    NV_ENC_PIC_PARAMS picture{};
    picture.version = NV_ENC_PIC_PARAMS_VER;
    picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    picture.inputBuffer = map.mappedResource;
    picture.bufferFmt = NV_ENC_BUFFER_FORMAT_ABGR;
    picture.inputWidth = width;
    picture.inputHeight = height;
    picture.inputPitch = 4 * width;
    picture.outputBitstream = output;
    ok &= nvenc.nvEncEncodePicture(encoder, &picture) == NV_ENC_SUCCESS;
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = output;
    // `doNotWait` is left at zero, so the lock waits until the picture is encoded. The input may
    // be unmapped only after that.
    ok &= nvenc.nvEncLockBitstream(encoder, &lock) == NV_ENC_SUCCESS;
    ok &= nvenc.nvEncUnlockBitstream(encoder, output) == NV_ENC_SUCCESS;
    ok &= nvenc.nvEncUnmapInputResource(encoder, map.mappedResource) == NV_ENC_SUCCESS;

    ok &= cu.cuEventRecord(events[2], nullptr) == CUDA_SUCCESS;
    // Elapsed times can be read only from completed events. The last event follows the other two
    // on the same stream, so waiting for it covers all three.
    ok &= cu.cuEventSynchronize(events[2]) == CUDA_SUCCESS;
    float milliseconds = 0;
    // The three values overwrite each other: the calls are made for their cost, not their result.
    ok &= cu.cuEventElapsedTime(&milliseconds, events[0], events[1]) == CUDA_SUCCESS;
    ok &= cu.cuEventElapsedTime(&milliseconds, events[1], events[2]) == CUDA_SUCCESS;
    ok &= cu.cuEventElapsedTime(&milliseconds, events[0], events[2]) == CUDA_SUCCESS;
    for (CUevent event : events) cu.cuEventDestroy_v2(event);
    CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS signal{};
    signal.params.fence.value = id;
    ok &= cu.cuSignalExternalSemaphoresAsync(&presentDone, &signal, 1, nullptr) == CUDA_SUCCESS;
    CUcontext popped = nullptr;
    ok &= cu.cuCtxPopCurrent_v2(&popped) == CUDA_SUCCESS;
    return ok;
  }

  // Tears down in reverse order: registered inputs and the output buffer before the session, and
  // the session before the CUDA context it was opened on.
  ~RawSession() {
    if (encoder != nullptr) {
      for (NV_ENC_REGISTERED_PTR resource : registered) nvenc.nvEncUnregisterResource(encoder, resource);
      if (output != nullptr) nvenc.nvEncDestroyBitstreamBuffer(encoder, output);
      nvenc.nvEncDestroyEncoder(encoder);
    }
    if (context == nullptr) return;
    // Freeing the imports needs the context to be current. Mapped pointers are freed before the
    // memory objects they came from.
    cu.cuCtxPushCurrent_v2(context);
    for (CUdeviceptr pointer : pointers) cu.cuMemFree_v2(pointer);
    for (CUexternalMemory memory : memories) cu.cuDestroyExternalMemory(memory);
    if (renderDone != nullptr) cu.cuDestroyExternalSemaphore(renderDone);
    if (presentDone != nullptr) cu.cuDestroyExternalSemaphore(presentDone);
    CUcontext popped = nullptr;
    cu.cuCtxPopCurrent_v2(&popped);
    cu.cuCtxDestroy_v2(context);
  }
};

void BM_StandinCallsPerFrame(benchmark::State& state) {
  const std::unique_ptr<standin::RendererFixture> renderer = makeRenderer(state);
  // Declared after the renderer, so it is destroyed first, while the imported images still exist.
  RawSession session;
  if (!session.open(*renderer)) {
    state.SkipWithError("stand-in set-up failed");
    return;
  }
  const std::chrono::nanoseconds deviceStart = standin::deviceBusyTime();
  uint64_t id = 0;
  for (auto _ : state) {
    ++id;
    state.PauseTiming();
    renderer->advanceRenderDone(id);
    state.ResumeTiming();
    // A failed driver call ends the run at once, without reporting a device time.
    if (!session.frame(id, id % 2, renderer->width(), renderer->height())) {
      state.SkipWithError("driver call failed");
      return;
    }
  }
  reportDeviceTime(state, deviceStart);
  state.SetItemsProcessed(state.iterations());
}

// Both benchmarks use the same sizes, so their rows can be subtracted from each other. Real time
// is used because CPU time of the calling thread would miss work done on other threads.
BENCHMARK(BM_EncodeToDelegate)->Args({64, 32})->Args({1920, 1080})->UseRealTime();
BENCHMARK(BM_StandinCallsPerFrame)->Args({64, 32})->Args({1920, 1080})->UseRealTime();

}  // namespace
}  // namespace velto::remote

BENCHMARK_MAIN();
