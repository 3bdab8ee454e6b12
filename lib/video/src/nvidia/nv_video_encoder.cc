/*
 * Turns rendered images imported from Vulkan into an H.264 or HEVC bitstream with NVENC on a CUDA
 * context. A caller queues a frame; one encode thread makes the GPU wait for the renderer, applies
 * pending bitrate and size changes, encodes, signals that the image is free and hands the result
 * to the delegate. The calls must come in order: initialize, import the targets, then encode. A
 * mutex and a condition guard the queue, while requests for bitrate, scale and key frames sit in
 * atomics that the thread picks up at the next frame.
 */
#include "nvidia/nv_video_encoder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "file_closer.h"
#include "log.h"
#include "nvidia/cuda_driver.h"
#include "nvidia/nv_encoder_cuda.h"
#include "nvidia/nv_encoder_cuda_zero_copy.h"
#include "private_files.h"

namespace velto::remote {
namespace {

constexpr uint32_t kMaxBitrate = 40000000;
constexpr uint32_t kMinBitrate = 2000000;
constexpr uint32_t kLinearTiling = 1;
constexpr CUresult kCudaErrorInvalidHandle = static_cast<CUresult>(400);
// How long a teardown waits for the GPU work still queued on the imports: a
// render-done value that the renderer never signals must not hang it.
constexpr auto kTeardownTimeout = std::chrono::seconds(1);
constexpr auto kTeardownPollInterval = std::chrono::milliseconds(1);

const CudaDriver& cu() { return cudaDriver(); }

// VBV buffer size and initial delay for `bitrate`: 1.2 s of stream, limited
// to what the field holds (the starting bitrate is not clamped).
uint32_t vbvSize(uint32_t bitrate) {
  // 64-bit arithmetic, since the multiplication by 6 would wrap in 32 bits above about 715
  // million. For 40000000 the result is 48000000.
  const uint64_t size = uint64_t{bitrate} * 6 / 5;
  return static_cast<uint32_t>(std::min<uint64_t>(size, std::numeric_limits<uint32_t>::max()));
}

void popContext() {
  CUcontext popped = nullptr;
  cu().cuCtxPopCurrent_v2(&popped);
}

// Waits until the current context's default stream has run everything
// queued on it, or kTeardownTimeout has passed (CUDA_ERROR_NOT_READY).
CUresult waitForStream() {
  // Polled, because cuStreamSynchronize takes no time limit. The stream is queried before the
  // deadline is looked at, so work that has just finished is reported as finished even when the
  // time is up.
  const auto deadline = std::chrono::steady_clock::now() + kTeardownTimeout;
  for (;;) {
    const CUresult result = cu().cuStreamQuery(nullptr);
    if (result != CUDA_ERROR_NOT_READY || std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(kTeardownPollInterval);
  }
}

// Closes the target descriptors that were not handed to CUDA, then the two
// other descriptors unless they are -1.
void cleanup(std::vector<VideoEncoderImportTarget>& targets, int renderDoneFd, int presentDoneFd) {
  for (const VideoEncoderImportTarget& target : targets)
    if (target.fd != -1) close(target.fd);
  targets.clear();
  if (renderDoneFd != -1) close(renderDoneFd);
  if (presentDoneFd != -1) close(presentDoneFd);
}

bool readBehaviourVariable(const char* name, bool defaultValue) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return defaultValue;
  if (std::strcmp(value, "0") == 0) return false;
  if (std::strcmp(value, "1") == 0) return true;
  _stub_log(kTagVideo, kLogError, "Unknown %s: %s. Supported values: 0 or 1.", name, value);
  return defaultValue;
}

const char* enabledText(bool enabled) { return enabled ? "enabled" : "disabled"; }

// Where the diagnostic file `name` goes: the temporary directory, or empty
// after the error line when it cannot be determined.
std::string diagnosticPath(const char* name) {
  std::error_code error;
  const std::filesystem::path directory = systemTempDirectory(error);
  if (error) {
    _stub_log(kTagVideo, kLogError, "Error while reading temporary directory location: (%d) %s", error.value(), error.message().c_str());
    return {};
  }
  return (directory / name).string();
}

// The temporary directory is shared with other users: a file or link that
// one of them put there under this name is refused, not written through.
File openDiagnosticFile(const std::string& path) {
  std::error_code error;
  File file = openPrivateStream(path, PrivateFileMode::kTruncate, error);
  if (!file) _stub_log(kTagVideo, kLogWarn, "Unable to open diagnostic file %s: %s", path.c_str(), error.message().c_str());
  return file;
}

// Sets `semaphore` only when the import succeeded.
CUresult importTimelineSemaphore(int fd, CUexternalSemaphore& semaphore) {
  CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC desc{};
  desc.type = CU_EXTERNAL_SEMAPHORE_HANDLE_TYPE_TIMELINE_SEMAPHORE_FD;
  desc.handle.fd = fd;
  desc.flags = 0;
  CUexternalSemaphore imported = nullptr;
  // On success CUDA owns `fd` and the caller must not close it any more; on failure it stays with
  // the caller.
  const CUresult result = cu().cuImportExternalSemaphore(&imported, &desc);
  if (result == CUDA_SUCCESS) semaphore = imported;
  return result;
}

// The NVENC parameters of the lowest-latency stream at `bitrate`.
void applyLowLatencyParameters(NV_ENC_INITIALIZE_PARAMS& params, NV_ENC_CONFIG& config, VideoCodec codec,
                               uint32_t bitrate) {
  // Presence alone counts here: even CAPTURE_MODE=0 selects 30 frames per second.
  params.frameRateNum = std::getenv("CAPTURE_MODE") != nullptr ? 30 : 60;
  params.frameRateDen = 1;
  NV_ENC_RC_PARAMS& rc = config.rcParams;
  rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  // With a constant bitrate the average and the maximum are the same value. reconfigureBitrate has
  // to change these two and the two VBV fields together.
  rc.averageBitRate = rc.maxBitRate = bitrate;
  rc.vbvBufferSize = rc.vbvInitialDelay = vbvSize(rc.maxBitRate);
  rc.enableAQ = 1;
  rc.aqStrength = 15;
  rc.zeroReorderDelay = 1;
  // Lookahead and B-frames both make the encoder hold frames back. Without them (frameIntervalP =
  // 1 below means no B-frames) a frame's output does not depend on later input.
  rc.enableLookahead = 0;
  rc.lookaheadDepth = 0;
  rc.lowDelayKeyFrameScale = 1;
  rc.multiPass = NV_ENC_TWO_PASS_QUARTER_RESOLUTION;
  config.gopLength = NVENC_INFINITE_GOPLENGTH;
  config.frameIntervalP = 1;
  // The codec's IDR interval keeps the preset's finite value otherwise, and
  // NVENC would insert IDR frames at it: key frames come only on request.
  if (codec == VideoCodec::kH264) config.encodeCodecConfig.h264Config.idrPeriod = NVENC_INFINITE_GOPLENGTH;
  // What follows writes to the HEVC member of a union; for H.264 it would overwrite the H.264
  // settings.
  if (codec != VideoCodec::kHEVC) return;
  config.profileGUID = NV_ENC_HEVC_PROFILE_MAIN_GUID;
  NV_ENC_CONFIG_HEVC& hevc = config.encodeCodecConfig.hevcConfig;
  hevc.idrPeriod = NVENC_INFINITE_GOPLENGTH;
  hevc.level = 0;
  hevc.tier = 0;
  hevc.maxNumRefFramesInDPB = 1;
  // The full-range flag is carried in the stream only when the signal-type information is marked
  // as present.
  hevc.hevcVUIParameters.videoSignalTypePresentFlag = 1;
  hevc.hevcVUIParameters.videoFullRangeFlag = 1;
}

// `size` times `scale`, rounded down to even: a 4:2:0 stream cannot carry an
// odd width or height.
uint32_t scaledSize(uint32_t size, float scale) {
  // The cast truncates and the mask clears the lowest bit: 1002 x 0.75 = 751.5 becomes 751, then
  // 750.
  return static_cast<uint32_t>(static_cast<float>(size) * scale) & ~uint32_t{1};
}

// The encoder's current parameters, ready to be changed and reapplied.
struct CurrentParameters {
  NV_ENC_CONFIG config{};
  NV_ENC_INITIALIZE_PARAMS params{};

  // GetInitializeParams also copies into the configuration that `params.encodeConfig` points to,
  // so the pointer and both version fields are set before the call.
  explicit CurrentParameters(const NvEncoder& encoder) {
    config.version = NV_ENC_CONFIG_VER;
    params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    params.encodeConfig = &config;
    encoder.GetInitializeParams(&params);
  }
  // `params` points to this object's own `config`; a copy would keep pointing to the original's.
  CurrentParameters(const CurrentParameters&) = delete;
  CurrentParameters& operator=(const CurrentParameters&) = delete;
};

}  // namespace

// The three timing events of one frame. Failures are logged and leave the
// affected times unmeasured.
class NvVideoEncoder::FrameEvents {
 public:
  // The start event is recorded on creation, so the object has to be made after the context became
  // current and before the wait for the renderer is queued. The events go to the default stream,
  // and the times are those at which the GPU reached them. Blocking sync lets recordEncodeEnd
  // sleep instead of spin.
  FrameEvents() {
    CUresult result = cu().cuEventCreate(&encodeStart, CU_EVENT_BLOCKING_SYNC);
    if (result != CUDA_SUCCESS) _stub_log(kTagVideo, kLogError, "Failed to create encode start event (%s)", cudaErrorName(result));
    result = cu().cuEventCreate(&gpuWaited, CU_EVENT_BLOCKING_SYNC);
    if (result != CUDA_SUCCESS) _stub_log(kTagVideo, kLogError, "Failed to create gpu waited event (%s)", cudaErrorName(result));
    result = cu().cuEventCreate(&encodeEnd, CU_EVENT_BLOCKING_SYNC);
    if (result != CUDA_SUCCESS) _stub_log(kTagVideo, kLogError, "Failed to create encode end event (%s)", cudaErrorName(result));
    if (encodeStart == nullptr) return;
    result = record(encodeStart, startRecorded);
    if (result != CUDA_SUCCESS) _stub_log(kTagVideo, kLogError, "Failed to record encode start event (%s)", cudaErrorName(result));
  }
  ~FrameEvents() { destroy(); }
  FrameEvents(const FrameEvents&) = delete;
  FrameEvents& operator=(const FrameEvents&) = delete;

  // An event that could not be created is neither recorded nor reported again.
  void recordGpuWaited() {
    if (gpuWaited == nullptr) return;
    const CUresult result = record(gpuWaited, gpuWaitedRecorded);
    if (result != CUDA_SUCCESS) _stub_log(kTagVideo, kLogError, "Failed to record gpu waited event (%s)", cudaErrorName(result));
  }

  // Records the end event and sleeps until the GPU has passed it.
  void recordEncodeEnd() {
    if (encodeEnd == nullptr) return;
    const CUresult result = record(encodeEnd, encodeEndRecorded);
    if (result != CUDA_SUCCESS) _stub_log(kTagVideo, kLogError, "Failed to record encode end event (%s)", cudaErrorName(result));
    // An event that was not confirmed as passed counts as unrecorded, so that `elapsed` skips both
    // times that end at it.
    if (encodeEndRecorded && cu().cuEventSynchronize(encodeEnd) != CUDA_SUCCESS) encodeEndRecorded = false;
  }

  // Updates the times that could be measured; the others keep their values.
  void elapsed(EncoderFrameStats& stats) const {
    measure(encodeStart, startRecorded, gpuWaited, gpuWaitedRecorded, stats.encodeStartToGpuWaitedMs);
    measure(gpuWaited, gpuWaitedRecorded, encodeEnd, encodeEndRecorded, stats.gpuWaitedToEncodeEndMs);
    measure(encodeStart, startRecorded, encodeEnd, encodeEndRecorded, stats.encodeStartToEncodeEndMs);
  }

  // Must run while the CUDA context is current: encodeFrame calls it on success and encodeLoop
  // after a failure, both before popContext. The handles become null, which leaves the destructor
  // nothing to do after that.
  void destroy() {
    for (CUevent* event : {&encodeStart, &gpuWaited, &encodeEnd}) {
      if (*event != nullptr) cu().cuEventDestroy_v2(*event);
      *event = nullptr;
    }
  }

 private:
  static CUresult record(CUevent event, bool& recorded) {
    const CUresult result = cu().cuEventRecord(event, nullptr);
    recorded = result == CUDA_SUCCESS;
    return result;
  }

  static void measure(CUevent from, bool fromRecorded, CUevent to, bool toRecorded, float& milliseconds) {
    if (!fromRecorded || !toRecorded) return;
    float value = 0;
    // A local receives the result, so that a failed query leaves the earlier measurement in place.
    if (cu().cuEventElapsedTime(&value, from, to) == CUDA_SUCCESS) milliseconds = value;
  }

  CUevent encodeStart = nullptr;
  CUevent gpuWaited = nullptr;
  CUevent encodeEnd = nullptr;
  bool startRecorded = false;
  bool gpuWaitedRecorded = false;
  bool encodeEndRecorded = false;
};

// Frees page-locked host memory in the context that allocated it.
struct PinnedHostDeleter {
  CUcontext context;
  // Pushes the context itself, because the thread state is destroyed when encodeLoop returns,
  // after the last frame's context was popped. The context must still exist then, which is why the
  // encoder's destructor joins the thread before destroying it.
  void operator()(void* buffer) const {
    cu().cuCtxPushCurrent_v2(context);
    cu().cuMemFreeHost(buffer);
    popContext();
  }
};

// What the encode thread keeps from start to end: the diagnostic files, the
// page-locked raw-frame buffer and the packet list reused by every frame.
class NvVideoEncoder::EncodeThreadState {
 public:
  // The files are opened when their variable is set; a file that could not
  // be opened is skipped at every frame.
  EncodeThreadState(const NvEncoder& encoder, CUcontext context) : pinnedBuffer(nullptr, PinnedHostDeleter{context}) {
    if (std::getenv("VX_VIDEO_ENCODER_SAVE_BITSTREAM") != nullptr) {
      const std::string path = diagnosticPath("bitstream.hevc");
      if (!path.empty()) {
        bitstreamFile = openDiagnosticFile(path);
        _stub_log(kTagVideo, kLogInfo, "Writing bitstream to: %s", path.c_str());
      }
    }
    if (std::getenv("VX_VIDEO_ENCODER_SAVE_RAW_FRAMES") != nullptr) {
      // The file holds bare pixels without a header, so its name carries the size and the kind of
      // pixels.
      const std::string name = "virtual_" + std::to_string(encoder.GetMaxEncodeWidth()) + "x" +
                               std::to_string(encoder.GetMaxEncodeHeight()) +
                               (encoder.GetPixelFormat() == NV_ENC_BUFFER_FORMAT_ABGR ? ".rgba" : ".yuv");
      const std::string path = diagnosticPath(name.c_str());
      if (!path.empty()) {
        rawFile = openDiagnosticFile(path);
        _stub_log(kTagVideo, kLogInfo, "Writing raw frames to: %s", path.c_str());
      }
    }
  }
  EncodeThreadState(const EncodeThreadState&) = delete;
  EncodeThreadState& operator=(const EncodeThreadState&) = delete;

  File bitstreamFile;
  File rawFile;
  std::unique_ptr<void, PinnedHostDeleter> pinnedBuffer;
  std::vector<std::vector<uint8_t>> packets;
  // The encode size changed and no frame has been encoded at it yet.
  bool newSizePending = false;
};

// The last update is set one full interval in the past, so that the first bitrate request is
// accepted.
NvVideoEncoder::NvVideoEncoder(std::weak_ptr<HostMetrics> metrics)
    : lastBitrateUpdate(std::chrono::steady_clock::now() - VideoEncoder::timeout), metrics(std::move(metrics)) {
  zeroCopy = readBehaviourVariable("VX_VIDEO_ENCODER_ZEROCOPY", true);
  pipelining = readBehaviourVariable("VX_ENCODER_PIPELINING", false);
  _stub_log(kTagVideo, kLogInfo, "zero-copy behavior is %s", enabledText(zeroCopy));
  _stub_log(kTagVideo, kLogInfo, "encoder pipelining behavior is %s", enabledText(pipelining));
}

// The order matters. Queued frames are finished, the thread is stopped and joined, and then the
// encoder is flushed and destroyed, since the thread uses it until it returns. The CUDA context
// goes last, because the session and its input buffers depend on it.
NvVideoEncoder::~NvVideoEncoder() {
  waitForFramesBeingFlushed();
  {
    // Under the lock, so that the thread cannot miss the notification
    // between its look at `stop` and its wait.
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  condition.notify_all();
  if (encodeThread.joinable()) encodeThread.join();
  if (encoder) {
    try {
      std::vector<std::vector<uint8_t>> packets;
      encoder->EndEncode(packets);
    } catch (const std::exception&) {
      // The session is destroyed next in any case.
    }
    encoder->DestroyEncoder();
    encoder.reset();
  }
  destroyCudaContext();
}

// Failures after the context set-up drop the encoder before the context, because releasing the
// encoder needs it. The thread starts last, when both are in place.
bool NvVideoEncoder::initialize(const VideoCodecSettings& settings, std::shared_ptr<Delegate> newDelegate,
                                const uint8_t* gpuUuid) {
  // One encode thread per object: a running one is never replaced.
  if (encodeThread.joinable()) {
    _stub_log(kTagVideo, kLogError, "Encoder is already initialized");
    return false;
  }
  if (!VideoEncoder::initialize(settings, std::move(newDelegate), gpuUuid)) return false;
  width = settings.width;
  height = settings.height;
  maxScale = settings.maxResolutionScale;
  // Only leaves a request: the encoder below is created at the full width and height, and the
  // first frame applies the scale if it differs from the current one.
  setResolutionScale(maxScale);

  if (!initializeCudaContext(gpuUuid)) {
    // Also takes the context off this thread if it was created: cuCtxDestroy pops a context that
    // is current on the calling thread.
    destroyCudaContext();
    return false;
  }
  GUID codecGuid;
  switch (settings.codec) {
    case VideoCodec::kH264:
      codecGuid = NV_ENC_CODEC_H264_GUID;
      break;
    case VideoCodec::kHEVC:
      codecGuid = NV_ENC_CODEC_HEVC_GUID;
      break;
    default:
      _stub_log(kTagVideo, kLogError, "Invalid codec specified");
      destroyCudaContext();
      return false;
  }
  const NV_ENC_BUFFER_FORMAT format = settings.yuvInput ? NV_ENC_BUFFER_FORMAT_AYUV : NV_ENC_BUFFER_FORMAT_ABGR;

  try {
    // The zero-copy encoder has no input buffers after CreateEncoder; they arrive with
    // importVulkanTargets.
    if (zeroCopy)
      encoder = std::make_unique<NvEncoderCudaZeroCopy>(cudaContext, width, height, format);
    else
      encoder = std::make_unique<NvEncoderCuda>(cudaContext, width, height, format, 0);
    NV_ENC_INITIALIZE_PARAMS params{};
    NV_ENC_CONFIG config{};
    params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    config.version = NV_ENC_CONFIG_VER;
    // CreateDefaultEncoderParams fills the configuration through this pointer and
    // applyLowLatencyParameters then changes the same object, so `config` must outlive the
    // CreateEncoder call.
    params.encodeConfig = &config;
    encoder->CreateDefaultEncoderParams(&params, codecGuid, NV_ENC_PRESET_P3_GUID, NV_ENC_TUNING_INFO_LOW_LATENCY);
    bitrate = VideoEncoder::default_bitrate;
    applyLowLatencyParameters(params, config, settings.codec, bitrate);
    encoder->CreateEncoder(&params);
  } catch (const NVENCException& e) {
    encoder.reset();
    destroyCudaContext();
    _stub_log(kTagVideo, kLogError, "Failed to initialize nvenc: Error %d: %s", static_cast<int>(e.getErrorCode()), e.what());
    return false;
  } catch (...) {
    encoder.reset();
    destroyCudaContext();
    _stub_log(kTagVideo, kLogError, "Failed to initialize nvenc: Unknown error");
    return false;
  }
  // cuCtxCreate_v2 made the context current on the caller's thread; every
  // later use makes it current for itself. Left there, the application's
  // thread would stay current on a context that the encoder destroys, maybe
  // from another thread.
  popContext();

  // The first frame has to be an IDR frame with parameter sets, or a decoder has nothing to start
  // from. Set before the thread exists, so that the thread cannot miss it.
  keyFrameRequested = true;
  stop = false;
  encodeThread = std::thread(&NvVideoEncoder::encodeLoop, this);
  return true;
}

// On success the new context is left current on the calling thread. After a failure that follows
// its creation, it stays in `cudaContext` and the caller has to destroy it.
bool NvVideoEncoder::initializeCudaContext(const uint8_t* gpuUuid) {
  CUresult result = cu().cuInit(0);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Unable to init CUDA (%s)", cudaErrorName(result));
    return false;
  }
  int driverVersion = 0;
  result = cu().cuDriverGetVersion(&driverVersion);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Unable to get CUDA driver version (%s)", cudaErrorName(result));
    return false;
  }
  // The driver reports 1000 x major + 10 x minor: 12020 is printed as 12.2.
  _stub_log(kTagVideo, kLogInfo, "CUDA driver version: %d.%d", driverVersion / 1000, (driverVersion % 100) / 10);

  int deviceCount = 0;
  result = cu().cuDeviceGetCount(&deviceCount);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Cannot get device count (%s)", cudaErrorName(result));
    return false;
  }
  CUdevice device = 0;
  bool found = false;
  for (int index = 0; index < deviceCount && !found; index++) {
    result = cu().cuDeviceGet(&device, index);
    if (result != CUDA_SUCCESS) {
      _stub_log(kTagVideo, kLogError, "Cannot get device (%s)", cudaErrorName(result));
      return false;
    }
    // Without a requested UUID the first device is taken. Otherwise `gpuUuid` must point to at
    // least the 16 bytes that are compared below.
    if (gpuUuid == nullptr) {
      found = true;
      break;
    }
    CUuuid uuid{};
    result = cu().cuDeviceGetUuid(&uuid, device);
    if (result != CUDA_SUCCESS) {
      _stub_log(kTagVideo, kLogError, "Cannot get device UUID (%s)", cudaErrorName(result));
      return false;
    }
    found = std::memcmp(uuid.bytes, gpuUuid, sizeof(uuid.bytes)) == 0;
  }
  if (!found) {
    _stub_log(kTagVideo, kLogError, "Cannot find suitable GPU");
    return false;
  }

  char name[80] = {};
  result = cu().cuDeviceGetName(name, sizeof(name), device);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Cannot get device name (%s)", cudaErrorName(result));
    return false;
  }
  name[sizeof(name) - 1] = '\0';
  _stub_log(kTagVideo, kLogInfo, "GPU in use: %s", name);
  systemInfo += name;

  result = cu().cuCtxCreate_v2(&cudaContext, 0, device);
  if (result != CUDA_SUCCESS) {
    // Kept null on failure, since destroyCudaContext takes any other value for a live context.
    cudaContext = nullptr;
    _stub_log(kTagVideo, kLogError, "Cannot create CUDA context (%s)", cudaErrorName(result));
    return false;
  }
  unsigned int apiVersion = 0;
  result = cu().cuCtxGetApiVersion(cudaContext, &apiVersion);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Cannot get CUDA API version (%s)", cudaErrorName(result));
    return false;
  }
  _stub_log(kTagVideo, kLogInfo, "CUDA API version: %d.%d", static_cast<int>(apiVersion / 1000), static_cast<int>((apiVersion % 100) / 10));
  return true;
}

// Needs the CUDA context current on the calling thread. It clears what it releases, so a second
// call returns at once.
void NvVideoEncoder::releaseImports() {
  if (targets.empty() && renderDone == nullptr && presentDone == nullptr) return;
  // Signals and waits still queued (a present-done signal, the render-done
  // wait of a frame given up) must complete before their semaphores go, and
  // no queued work may read a released target.
  const CUresult synchronized = waitForStream();
  if (synchronized != CUDA_SUCCESS)
    _stub_log(kTagVideo, kLogError, "Failed to synchronize the stream before releasing the imports (%s)", cudaErrorName(synchronized));
  for (const CudaTarget& target : targets) {
    // The mapped buffer is freed before the external memory that it maps.
    if (target.devicePtr != 0) cu().cuMemFree_v2(target.devicePtr);
    if (target.externalMemory != nullptr) cu().cuDestroyExternalMemory(target.externalMemory);
  }
  targets.clear();
  for (CUexternalSemaphore* semaphore : {&renderDone, &presentDone}) {
    if (*semaphore != nullptr) cu().cuDestroyExternalSemaphore(*semaphore);
    *semaphore = nullptr;
  }
}

void NvVideoEncoder::destroyCudaContext() {
  if (cudaContext == nullptr) return;
  cu().cuCtxPushCurrent_v2(cudaContext);
  releaseImports();
  popContext();
  cu().cuCtxDestroy_v2(cudaContext);
  cudaContext = nullptr;
}

// Takes over the descriptors in `newTargets`: each is either handed to CUDA or closed here. The
// two semaphore descriptors work differently: each is set to -1 once CUDA owns it, and one that is
// unchanged on return was not taken. No lock is held, so no frame may be queued or being encoded
// meanwhile.
bool NvVideoEncoder::importVulkanTargets(std::vector<VideoEncoderImportTarget> newTargets, int& renderDoneFd,
                                         int& presentDoneFd) {
  if (cudaContext == nullptr || encoder == nullptr) {
    _stub_log(kTagVideo, kLogError, "Cannot import targets before a successful initialize");
    cleanup(newTargets, -1, -1);
    return false;
  }
  cu().cuCtxPushCurrent_v2(cudaContext);
  // A repeated import replaces the earlier one entirely.
  if (zeroCopy) static_cast<NvEncoderCudaZeroCopy&>(*encoder).ReleaseResources();
  releaseImports();

  for (VideoEncoderImportTarget& target : newTargets) {
    // The copy, the registration and the raw dump all treat a target as plain rows of pixels,
    // which a tiled image is not.
    if (target.tiling != kLinearTiling) {
      _stub_log(kTagVideo, kLogError, "Unsupported import tiling");
      popContext();
      cleanup(newTargets, -1, -1);
      return false;
    }
    CUDA_EXTERNAL_MEMORY_HANDLE_DESC memoryDesc{};
    memoryDesc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
    memoryDesc.handle.fd = target.fd;
    memoryDesc.size = target.size;
    memoryDesc.flags = 0;
    CUexternalMemory memory = nullptr;
    CUresult result = cu().cuImportExternalMemory(&memory, &memoryDesc);
    if (result != CUDA_SUCCESS) {
      _stub_log(kTagVideo, kLogError, "Failed to import memory (%s)", cudaErrorName(result));
      popContext();
      cleanup(newTargets, -1, -1);
      return false;
    }
    target.fd = -1;  // owned by CUDA from here on

    CUDA_EXTERNAL_MEMORY_BUFFER_DESC bufferDesc{};
    bufferDesc.offset = 0;
    bufferDesc.size = target.size;
    bufferDesc.flags = 0;
    CUdeviceptr devicePtr = 0;
    result = cu().cuExternalMemoryGetMappedBuffer(&devicePtr, memory, &bufferDesc);
    if (result != CUDA_SUCCESS) {
      _stub_log(kTagVideo, kLogError, "Failed to map buffer (%s)", cudaErrorName(result));
      // This memory is not in `targets` yet, so releaseImports would not find it.
      cu().cuDestroyExternalMemory(memory);
      popContext();
      cleanup(newTargets, -1, -1);
      return false;
    }
    targets.push_back(CudaTarget{memory, devicePtr});
  }

  CUresult result = importTimelineSemaphore(renderDoneFd, renderDone);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Failed to import renderDone external semaphore (%s)", cudaErrorName(result));
    // The target descriptors all belong to CUDA by now, so releasing the imports is enough and
    // there is nothing left to close.
    releaseImports();
    popContext();
    return false;
  }
  renderDoneFd = -1;
  result = importTimelineSemaphore(presentDoneFd, presentDone);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Failed to import presentDone external semaphore (%s)", cudaErrorName(result));
    releaseImports();
    popContext();
    return false;
  }
  presentDoneFd = -1;
  popContext();

  if (zeroCopy) {
    std::vector<void*> buffers;
    buffers.reserve(targets.size());
    // Same order as `targets`, so that a target index selects the same image in both lists.
    for (const CudaTarget& target : targets) buffers.push_back(reinterpret_cast<void*>(target.devicePtr));
    static_cast<NvEncoderCudaZeroCopy&>(*encoder).RegisterExternalInputBuffers(std::move(buffers));
  }
  return true;
}

// Returns 0 once the frame is queued (with pipelining) or the wait for the queue to empty has
// ended (without), and -1 when the frame is refused before queueing; a refused frame does not
// reach the delegate. A 0 does not say that the encoding worked: a failed frame reaches the
// delegate as a null video.
int NvVideoEncoder::encode(uint64_t targetIndex, std::unique_ptr<Metadata> metadata, void* userData) {
  if (targets.empty()) {
    _stub_log(kTagVideo, kLogError, "Input targets have not been imported");
    return -1;
  }
  if (targetIndex >= targets.size()) {
    _stub_log(kTagVideo, kLogError, "Invalid target index");
    return -1;
  }
  // The encode thread reads the frame's id, display time and views from it.
  if (metadata == nullptr) {
    _stub_log(kTagVideo, kLogError, "Missing frame metadata");
    return -1;
  }
  std::unique_lock<std::mutex> lock(mutex);
  // With pipelining the call waits only for the previous frame to leave the queue, so the caller
  // can prepare the next frame while one is encoded, and frames do not pile up.
  if (pipelining) condition.wait(lock, [this] { return frames.empty() || stop; });
  frames.push_back(FrameData{targetIndex, std::move(metadata), userData});
  lock.unlock();
  // All waiters are woken, because callers of encode and flush wait on the same condition as the
  // encode thread; a single wake-up could go to the wrong one.
  condition.notify_all();
  if (pipelining) return 0;

  lock.lock();
  condition.wait(lock, [this] { return frames.empty() || stop; });
  return 0;
}

// Runs on the encode thread until `stop`. The queue's lock is held from the wake-up until the
// frame is removed, so `frame` stays valid and calls to encode or flush wait meanwhile. On success
// the delegate is called before that removal, with the lock held, so it must not call encode or
// flush itself.
void NvVideoEncoder::encodeLoop() {
  EncodeThreadState state(*encoder, cudaContext);
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return !frames.empty() || stop; });
    // Frames still queued are given back with a null video, so that their userData still reaches
    // the delegate.
    if (stop) {
      while (!frames.empty()) {
        void* userData = frames.front().userData;
        frames.pop_front();
        if (delegate) delegate->onFrameEncoded(nullptr, userData);
      }
      return;
    }

    FrameData& frame = frames.front();
    cu().cuCtxPushCurrent_v2(cudaContext);
    // The metrics object may be gone by now; the one reference taken here covers both the start
    // and the end call.
    const std::shared_ptr<HostMetrics> frameMetrics = metrics.lock();
    if (frameMetrics) frameMetrics->FrameEncodeStart(RenderedFrameId(frame.metadata->rendered_frame_id()));

    FrameEvents events;
    FrameResult result;
    if (!encodeFrame(frame, events, result, state)) {
      events.destroy();
      // The encoder is done with the target either way; a renderer waiting
      // for this id must not wait for a later frame.
      signalPresentDone(*frame.metadata);
      popContext();
      // Copied out, because pop_front destroys the frame that `frame` refers to.
      void* userData = frame.userData;
      frames.pop_front();
      lock.unlock();
      condition.notify_all();
      if (delegate) delegate->onFrameEncoded(nullptr, userData);
      continue;
    }
    // Comes after encodeFrame has finished with the target, raw dump included, since the signal
    // tells the renderer that the image is free.
    signalPresentDone(*frame.metadata);
    popContext();

    auto video = std::make_unique<Video>();
    video->set_encoded_bitstream(std::move(result.bitstream));
    // The video takes ownership of the metadata and `frame.metadata` is null from here on, so the
    // frame id is read through `video` below.
    video->set_allocated_metadata(frame.metadata.release());
    video->set_key_frame(result.keyFrame);
    video->set_bitrate(bitrate);
    video->set_resolution_scale(currentScale);
    video->set_resolution_max_scale(maxScale);
    if (frameMetrics) frameMetrics->FrameEncodeEnd(RenderedFrameId(video->metadata().rendered_frame_id()));
    if (delegate) delegate->onFrameEncoded(std::move(video), frame.userData);

    frames.pop_front();
    lock.unlock();
    condition.notify_all();
  }
}

// Needs the CUDA context current. The wait for the renderer is only queued on the default stream
// and does not block this thread; work queued there afterwards runs once render-done has reached
// this frame's id. False means that the frame yields no video.
bool NvVideoEncoder::encodeFrame(FrameData& frame, FrameEvents& events, FrameResult& result, EncodeThreadState& state) {
  const Metadata& metadata = *frame.metadata;
  CUresult waited = kCudaErrorInvalidHandle;  // nothing to wait on without an imported semaphore
  if (renderDone != nullptr) {
    CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS wait{};
    wait.params.fence.value = metadata.rendered_frame_id();
    wait.flags = 0;
    waited = cu().cuWaitExternalSemaphoresAsync(&renderDone, &wait, 1, nullptr);
  }
  if (waited != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "Failed to wait semaphore (%s)", cudaErrorName(waited));
    return false;
  }
  events.recordGpuWaited();

  try {
    const CudaTarget& target = targets[frame.targetIndex];
    if (zeroCopy) {
      static_cast<NvEncoderCudaZeroCopy&>(*encoder).SetNextInputFrameIndex(static_cast<int>(frame.targetIndex));
    } else {
      const NvEncInputFrame* input = encoder->GetNextInputFrame();
      if (input == nullptr) NVENC_THROW_ERROR("No input buffer allocated", NV_ENC_ERR_INVALID_CALL);
      // The source pitch of 0 says that the target's rows follow each other without padding; the
      // input buffer has its own pitch, which may be larger.
      NvEncoderCuda::CopyToDeviceFrame(cudaContext, reinterpret_cast<void*>(target.devicePtr), 0,
                                       reinterpret_cast<CUdeviceptr>(input->inputPtr), input->pitch,
                                       static_cast<int>(width), static_cast<int>(height), CU_MEMORYTYPE_DEVICE,
                                       input->bufferFormat, nullptr);
    }
    // Both changes are made before the encode, so that this frame already has them. Either can
    // throw, which gives up the frame.
    reconfigureBitrate();
    // The flag is set but not cleared here: a size change must be remembered across a frame whose
    // encoding failed, so that the next frame is still forced to be an IDR frame.
    if (reconfigureResolution()) state.newSizePending = true;
    // The exchange takes the request and clears it in one step, so that a request arriving during
    // this encode counts for the next frame.
    const bool requested = keyFrameRequested.exchange(false);
    if (requested) _stub_log(kTagVideo, kLogDebug, "Generating IDR-frame per clients request");
    // NVENC does not promise parameter sets after a size change by itself: a
    // decoder follows the new size only with them, on an IDR frame.
    if (requested || state.newSizePending) {
      NV_ENC_PIC_PARAMS picture{};
      picture.version = NV_ENC_PIC_PARAMS_VER;
      picture.encodePicFlags = NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS;
      encoder->EncodeFrame(state.packets, &picture);
      // Follows from the forced flags rather than from the output: with an infinite GOP, key
      // frames come only when forced.
      result.keyFrame = true;
    } else {
      encoder->EncodeFrame(state.packets);
    }
    state.newSizePending = false;
  } catch (const std::exception& e) {
    _stub_log(kTagVideo, kLogError, "Failed to encode frame at T: %llu (%s)", static_cast<unsigned long long>(metadata.display_time().timepoint_ns()), e.what());
    return false;
  }

  events.recordEncodeEnd();
  recordFrameStats(events);
  events.destroy();
  _stub_log(kTagVideo, kLogTrace, "Encoded packets: %zu", state.packets.size());

  // The sizes are added up first, so that the bitstream is allocated once instead of growing with
  // each packet.
  size_t size = 0;
  for (const std::vector<uint8_t>& packet : state.packets) size += packet.size();
  result.bitstream.reserve(size);
  for (const std::vector<uint8_t>& packet : state.packets) {
    _stub_log(kTagVideo, kLogTrace, "Encoded bitstream chunk size: %zu", packet.size());
    result.bitstream.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    if (state.bitstreamFile) std::fwrite(packet.data(), 1, packet.size(), state.bitstreamFile.get());
  }
  dumpRawFrame(frame, state);
  return true;
}

// Times that could not be measured keep their previous values in `lastFrameStats`. The log line
// works on a copy, so getLastFrameStats does not have to wait for the logging.
void NvVideoEncoder::recordFrameStats(const FrameEvents& events) {
  EncoderFrameStats stats;
  {
    std::lock_guard<std::mutex> lock(lastFrameStatsMutex);
    events.elapsed(lastFrameStats);
    stats = lastFrameStats;
  }
  _stub_log(kTagVideo, kLogTrace, "encode start to gpu waited %fms, gpu waited to encode end %fms, encode start to encode end %fms", stats.encodeStartToGpuWaitedMs, stats.gpuWaitedToEncodeEndMs, stats.encodeStartToEncodeEndMs);
}

// Runs on the encode thread between two encodes. A pending value of 0 means that there is no
// request. `bitrate` changes only after Reconfigure has returned, so getBitrate keeps reporting
// the old value when it throws.
void NvVideoEncoder::reconfigureBitrate() {
  const uint32_t requested = pendingBitrate;
  if (requested == 0 || requested == bitrate) return;
  CurrentParameters current(*encoder);
  NV_ENC_CONFIG config = current.config;
  config.rcParams.averageBitRate = config.rcParams.maxBitRate = requested;
  config.rcParams.vbvBufferSize = config.rcParams.vbvInitialDelay = vbvSize(requested);
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  reconfigure.reInitEncodeParams = current.params;
  // The copied parameters still point to the configuration inside `current`; without this line
  // NVENC would be given the old bitrate.
  reconfigure.reInitEncodeParams.encodeConfig = &config;
  encoder->Reconfigure(&reconfigure);
  bitrate = requested;
  uint32_t expected = requested;
  // Clears the request only if it is still the one just applied. If setBitrate stored 8000000
  // while 5000000 was being applied, the exchange fails and 8000000 waits for the next frame.
  pendingBitrate.compare_exchange_strong(expected, 0);
}

// Returns true when the encode size changed, which obliges the caller to send an IDR frame with
// parameter sets.
bool NvVideoEncoder::reconfigureResolution() {
  const float requested = requestedScale;
  // The negated form also refuses NaN, which fails the first comparison, along with 0 (no
  // request), negative values and values above `maxScale`. With a `maxScale` of 1.0, a request of
  // 1.5 is ignored.
  if (!(requested > 0 && requested <= maxScale && requested != currentScale)) return false;
  CurrentParameters current(*encoder);
  NV_ENC_CONFIG config = current.config;
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  reconfigure.reInitEncodeParams = current.params;
  reconfigure.reInitEncodeParams.encodeConfig = &config;
  // The display aspect fields follow the encode size, which keeps the pixels square. At a full
  // size of 1920 x 1080, a scale of 0.5 gives 960 x 540.
  reconfigure.reInitEncodeParams.encodeWidth = reconfigure.reInitEncodeParams.darWidth = scaledSize(width, requested);
  reconfigure.reInitEncodeParams.encodeHeight = reconfigure.reInitEncodeParams.darHeight =
      scaledSize(height, requested);
  // The new size starts with an IDR frame, but the encoder's internal state, such as that of rate
  // control, is kept.
  reconfigure.forceIDR = 1;
  reconfigure.resetEncoder = 0;
  float expected = requested;
  try {
    encoder->Reconfigure(&reconfigure);
  } catch (...) {
    // A size the encoder refuses would fail every later frame as well:
    // drop the request and stay at the current scale.
    requestedScale.compare_exchange_strong(expected, 0.0f);
    throw;
  }
  currentScale = requested;
  // A newer scale stored in the meantime stays in place for the next frame.
  requestedScale.compare_exchange_strong(expected, 0.0f);
  return true;
}

// Copies the imported target itself, not the encoder's input buffer, to host memory and appends it
// to the raw file. Frames whose metadata does not have exactly two views are left out. A CUDA
// failure is logged and costs the dump, not the encoded frame.
void NvVideoEncoder::dumpRawFrame(const FrameData& frame, EncodeThreadState& state) {
  if (!state.rawFile || frame.metadata->views_size() != 2) return;
  const uint32_t rowBytes = NvEncoder::GetWidthInBytes(encoder->GetPixelFormat(), encoder->GetMaxEncodeWidth());
  const size_t frameBytes = static_cast<size_t>(rowBytes) * encoder->GetMaxEncodeHeight();
  if (state.pinnedBuffer == nullptr) {
    void* buffer = nullptr;
    const CUresult result = cu().cuMemAllocHost_v2(&buffer, frameBytes);
    if (result != CUDA_SUCCESS) {
      _stub_log(kTagVideo, kLogError, "CUDA driver API error %s", cudaErrorName(result));
      return;
    }
    state.pinnedBuffer.reset(buffer);
  }
  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.srcDevice = targets[frame.targetIndex].devicePtr;
  copy.srcPitch = rowBytes;
  copy.dstMemoryType = CU_MEMORYTYPE_HOST;
  copy.dstHost = state.pinnedBuffer.get();
  copy.dstPitch = rowBytes;
  copy.WidthInBytes = rowBytes;
  copy.Height = encoder->GetMaxEncodeHeight();
  // This copy is synchronous, so the buffer holds the whole frame when fwrite reads it.
  const CUresult result = cu().cuMemcpy2D_v2(&copy);
  if (result != CUDA_SUCCESS) {
    _stub_log(kTagVideo, kLogError, "CUDA driver API error %s", cudaErrorName(result));
    return;
  }
  std::fwrite(state.pinnedBuffer.get(), 1, frameBytes, state.rawFile.get());
}

// Queues the signal on the default stream, behind the work already there, and does not wait for
// it. The value is the frame's id, the same number that the render-done wait used. Without an
// imported semaphore it does nothing.
void NvVideoEncoder::signalPresentDone(const Metadata& metadata) {
  if (presentDone == nullptr) return;
  CUDA_EXTERNAL_SEMAPHORE_SIGNAL_PARAMS signal{};
  signal.params.fence.value = metadata.rendered_frame_id();
  const CUresult result = cu().cuSignalExternalSemaphoresAsync(&presentDone, &signal, 1, nullptr);
  if (result != CUDA_SUCCESS) _stub_log(kTagVideo, kLogError, "Failed to signal semaphore (%s)", cudaErrorName(result));
}

void NvVideoEncoder::flush() { waitForFramesBeingFlushed(); }

// Blocks until each queued frame has been encoded or given up; unlike the waits in encode, this
// one does not end on `stop`.
void NvVideoEncoder::waitForFramesBeingFlushed() {
  // Every removal from the queue notifies `condition`.
  std::unique_lock<std::mutex> lock(mutex);
  condition.wait(lock, [this] { return frames.empty(); });
}

void NvVideoEncoder::handleMediaEvents(const UpstreamMessage& message) {
  const MediaEvents& events = message.media_events();
  if (events.request_sync_frame()) setKeyFrame();
  // A bitrate of 0 means that the message carries no request for one.
  if (events.request_video_bitrate() != 0) setBitrate(events.request_video_bitrate());
}

// Several requests before the next frame give a single IDR frame, as the flag only remembers that
// there was one.
void NvVideoEncoder::setKeyFrame() { keyFrameRequested = true; }

// A true result also uses up the interval, because the exchange stores the time of this request.
bool NvVideoEncoder::canUpdateBitrate() {
  const auto now = std::chrono::steady_clock::now();
  auto last = lastBitrateUpdate.load();
  // The exchange keeps two concurrent requests from both being accepted.
  if (now - last < VideoEncoder::timeout || !lastBitrateUpdate.compare_exchange_strong(last, now)) {
    _stub_log(kTagVideo, kLogWarn, "Bitrate can be updated at most once every %u ms!", static_cast<unsigned>(VideoEncoder::timeout.count()));
    return false;
  }
  return true;
}

// For example, 1000000 becomes 2000000, 50000000 becomes 40000000, and 8000000 passes unchanged.
uint32_t NvVideoEncoder::clampBitrate(uint32_t requested) {
  if (requested > kMaxBitrate) {
    _stub_log(kTagVideo, kLogWarn, "Requested bitrate %u is higher than maximum allowed value %u and will be limited", requested, kMaxBitrate);
    return kMaxBitrate;
  }
  if (requested < kMinBitrate) {
    _stub_log(kTagVideo, kLogWarn, "Requested bitrate %u is lower than minimum allowed value %u and will be increased", requested, kMinBitrate);
    return kMinBitrate;
  }
  return requested;
}

// A request that comes too early is dropped, not kept for later, so the sender has to repeat it.
// An accepted one replaces a value still pending and is picked up by reconfigureBitrate at the
// next frame.
void NvVideoEncoder::setBitrate(uint32_t requested) {
  if (!canUpdateBitrate()) return;
  const uint32_t clamped = clampBitrate(requested);
  pendingBitrate = clamped;
  _stub_log(kTagVideo, kLogInfo, "Updating bitrate from %u to %u", bitrate.load(), clamped);
}

// The bitrate last applied to the encoder; one that is still pending does not show here.
uint32_t NvVideoEncoder::getBitrate() { return bitrate; }

// Stores the value unchecked: reconfigureResolution ignores one that is out of range, and the last
// value stored before a frame wins.
void NvVideoEncoder::setResolutionScale(float scale) { requestedScale = scale; }

EncoderFrameStats NvVideoEncoder::getLastFrameStats() {
  // Copied under the lock, so that the caller does not see a half-finished update by the encode
  // thread.
  std::lock_guard<std::mutex> lock(lastFrameStatsMutex);
  return lastFrameStats;
}

std::string NvVideoEncoder::getSystemInfo() { return systemInfo; }

}  // namespace velto::remote
