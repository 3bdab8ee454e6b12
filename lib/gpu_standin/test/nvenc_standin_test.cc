#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/nvEncodeAPI.h>

#include "renderer_fixture.h"
#include "standin_bitstream.h"
#include "standin_control.h"
#include "video_codec.h"

namespace velto::standin {
namespace {

using namespace std::chrono_literals;

// Upper limit for waiting until the stream is blocked, so that a missing wait fails the test
// instead of hanging it.
constexpr auto kGuard = 10s;
// Small, with even sides because the 4:2:0 output refuses odd ones. Halving gives 32 by 16, which
// is still valid, and a row of ABGR input is 4 * 64 = 256 bytes.
constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

// Holds both libraries open for the life of the fixture. CUDA functions are looked up by name at
// each use, while the encoder's functions come from the table its library fills in.
struct Drivers {
  void* cudaLibrary = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  void* nvencLibrary = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F* cu(const char* name) const {
    return reinterpret_cast<F*>(dlsym(cudaLibrary, name));
  }
  // Unloads in the reverse of the loading order, and skips a library that failed to load.
  ~Drivers() {
    if (nvencLibrary) dlclose(nvencLibrary);
    if (cudaLibrary) dlclose(cudaLibrary);
  }
};

// Drives one NVENC session the way an encoder kit does: one registered,
// mapped-per-frame input per renderer image and one bitstream buffer.
class NvencStandinTest : public ::testing::Test {
 protected:
  // The context has to exist before a session can be opened, because the session takes it as its
  // device.
  void SetUp() override {
    reset();
    ASSERT_NE(drivers.cudaLibrary, nullptr) << dlerror();
    ASSERT_NE(drivers.nvencLibrary, nullptr) << dlerror();
    ASSERT_EQ(drivers.cu<tcuInit>("cuInit")(0), CUDA_SUCCESS);
    ASSERT_EQ(drivers.cu<tcuCtxCreate_v2>("cuCtxCreate_v2")(&context, 0, 0), CUDA_SUCCESS);
    auto create = reinterpret_cast<decltype(&NvEncodeAPICreateInstance)>(
        dlsym(drivers.nvencLibrary, "NvEncodeAPICreateInstance"));
    ASSERT_NE(create, nullptr);
    // The version has to be set before the call: the library checks it and refuses a table whose
    // version it does not know.
    nvenc.version = NV_ENCODE_API_FUNCTION_LIST_VER;
    ASSERT_EQ(create(&nvenc), NV_ENC_SUCCESS);
  }

  // The session goes first because its registered inputs refer to the device pointers, then the
  // pointers, their memories, the semaphore and the context. A test that has released some of
  // these itself must clear the matching members, or they would be released twice.
  void TearDown() override {
    if (encoder) destroy();
    for (CUdeviceptr pointer : pointers) EXPECT_EQ(drivers.cu<tcuMemFree_v2>("cuMemFree_v2")(pointer), CUDA_SUCCESS);
    for (CUexternalMemory memory : memories) {
      EXPECT_EQ(drivers.cu<tcuDestroyExternalMemory>("cuDestroyExternalMemory")(memory), CUDA_SUCCESS);
    }
    if (renderDone) {
      EXPECT_EQ(drivers.cu<tcuDestroyExternalSemaphore>("cuDestroyExternalSemaphore")(renderDone), CUDA_SUCCESS);
    }
    EXPECT_EQ(drivers.cu<tcuCtxDestroy_v2>("cuCtxDestroy_v2")(context), CUDA_SUCCESS);
    // Read once, after everything is gone. The kinds are added up, so a failure tells that
    // something leaked but not which kind.
    const LiveObjects live = liveObjects();
    EXPECT_EQ(live.encoderSessions + live.registeredResources + live.mappedResources + live.bitstreamBuffers +
                  live.lockedBitstreams + live.contexts + live.deviceAllocations,
              0);
    EXPECT_EQ(violations(), std::vector<std::string>{});
  }

  // Writes the session handle straight into `encoder`, replacing what was there. Even a refused
  // open can leave a handle that has to be destroyed, as with the session limit, so callers should
  // check `encoder` and not only the result.
  NVENCSTATUS open() {
    NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS params{};
    params.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
    params.deviceType = NV_ENC_DEVICE_TYPE_CUDA;
    params.device = context;
    params.apiVersion = NVENCAPI_VERSION;
    return nvenc.nvEncOpenEncodeSessionEx(&params, &encoder);
  }

  // The low-latency parameter set on the preset's defaults; the codec's IDR
  // interval stays the preset's unless `infiniteIdrPeriod`.
  NVENCSTATUS initialize(const GUID& codec, bool infiniteIdrPeriod = false) {
    // NV_ENC_SUCCESS is zero, so the condition is true only for an error. On an early return
    // `encoder` keeps its handle, and TearDown still destroys the session.
    if (NVENCSTATUS rc = open()) return rc;
    NV_ENC_PRESET_CONFIG preset{};
    // The outer struct and the configuration nested in it carry separate versions, and both are
    // checked.
    preset.version = NV_ENC_PRESET_CONFIG_VER;
    preset.presetCfg.version = NV_ENC_CONFIG_VER;
    if (NVENCSTATUS rc = nvenc.nvEncGetEncodePresetConfigEx(encoder, codec, NV_ENC_PRESET_P3_GUID,
                                                            NV_ENC_TUNING_INFO_LOW_LATENCY, &preset)) {
      return rc;
    }
    // Kept in a member because `params` stores a pointer to it, and later reconfigurations start
    // from it.
    config = preset.presetCfg;
    config.gopLength = NVENC_INFINITE_GOPLENGTH;
    if (infiniteIdrPeriod) {
      config.encodeCodecConfig.h264Config.idrPeriod = NVENC_INFINITE_GOPLENGTH;
      config.encodeCodecConfig.hevcConfig.idrPeriod = NVENC_INFINITE_GOPLENGTH;
    }
    // Average and maximum are equal, for a constant rate of 20 Mbit/s. The buffer of 24000000 bits
    // holds 1.2 seconds at that rate, the same ratio that reconfigure keeps.
    config.rcParams.averageBitRate = config.rcParams.maxBitRate = 20000000;
    config.rcParams.vbvBufferSize = config.rcParams.vbvInitialDelay = 24000000;
    params = NV_ENC_INITIALIZE_PARAMS{};
    params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    params.encodeGUID = codec;
    params.presetGUID = NV_ENC_PRESET_P3_GUID;
    params.tuningInfo = NV_ENC_TUNING_INFO_LOW_LATENCY;
    // The maximum equals the starting size, so a later reconfiguration can shrink the picture and
    // return to this size, but not exceed it.
    params.encodeWidth = params.darWidth = params.maxEncodeWidth = kWidth;
    params.encodeHeight = params.darHeight = params.maxEncodeHeight = kHeight;
    params.frameRateNum = 60;
    params.frameRateDen = 1;
    // Leaves the choice of picture types to the encoder, so a test influences them only through
    // the flags of a picture and the IDR period.
    params.enablePTD = 1;
    params.encodeConfig = &config;
    if (NVENCSTATUS rc = nvenc.nvEncInitializeEncoder(encoder, &params)) return rc;
    NV_ENC_CREATE_BITSTREAM_BUFFER create{};
    create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (NVENCSTATUS rc = nvenc.nvEncCreateBitstreamBuffer(encoder, &create)) return rc;
    bitstream = create.bitstreamBuffer;
    return NV_ENC_SUCCESS;
  }

  // Imports and registers every image, and imports render-done.
  void importRenderer(RendererFixture& renderer) {
    // Needs an open session, because each image is registered as soon as it is mapped. Images are
    // handled in export order, so an image's index is also its index in `registered`. The
    // assertions leave only this helper when they fail, not the calling test.
    CUresult (*importMemory)(CUexternalMemory*, const CUDA_EXTERNAL_MEMORY_HANDLE_DESC*) =
        drivers.cu<tcuImportExternalMemory>("cuImportExternalMemory");
    auto mapBuffer = drivers.cu<tcuExternalMemoryGetMappedBuffer>("cuExternalMemoryGetMappedBuffer");
    for (const auto& target : renderer.exportTargets()) {
      CUDA_EXTERNAL_MEMORY_HANDLE_DESC memoryDesc{};
      memoryDesc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
      memoryDesc.handle.fd = target.fd;
      memoryDesc.size = target.size;
      CUexternalMemory memory = nullptr;
      ASSERT_EQ(importMemory(&memory, &memoryDesc), CUDA_SUCCESS);
      // Stored before the next step that can fail, so that TearDown releases the memory even if
      // mapping or registering it does not work.
      memories.push_back(memory);
      CUDA_EXTERNAL_MEMORY_BUFFER_DESC bufferDesc{};
      bufferDesc.size = target.size;
      CUdeviceptr pointer = 0;
      ASSERT_EQ(mapBuffer(&pointer, memory, &bufferDesc), CUDA_SUCCESS);
      pointers.push_back(pointer);
      ASSERT_EQ(registerInput(pointer), NV_ENC_SUCCESS);
    }
    CUDA_EXTERNAL_SEMAPHORE_HANDLE_DESC semaphoreDesc{};
    semaphoreDesc.type = CU_EXTERNAL_SEMAPHORE_HANDLE_TYPE_TIMELINE_SEMAPHORE_FD;
    semaphoreDesc.handle.fd = renderer.exportRenderDone();
    ASSERT_EQ(drivers.cu<tcuImportExternalSemaphore>("cuImportExternalSemaphore")(&renderDone, &semaphoreDesc),
              CUDA_SUCCESS);
  }

  // A full-size ABGR input image.
  NVENCSTATUS registerInput(CUdeviceptr pointer) {
    // The device pointer is not owned by the session: after a session is destroyed, the same
    // pointer can be registered with the next one, which several tests do.
    NV_ENC_REGISTER_RESOURCE reg{};
    reg.version = NV_ENC_REGISTER_RESOURCE_VER;
    reg.resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
    reg.width = kWidth;
    reg.height = kHeight;
    reg.pitch = 4 * kWidth;
    reg.resourceToRegister = reinterpret_cast<void*>(pointer);
    reg.bufferFormat = NV_ENC_BUFFER_FORMAT_ABGR;
    reg.bufferUsage = NV_ENC_INPUT_IMAGE;
    const NVENCSTATUS rc = nvenc.nvEncRegisterResource(encoder, &reg);
    // Only successful registrations are kept, since destroy expects each stored one to unregister
    // cleanly.
    if (rc == NV_ENC_SUCCESS) registered.push_back(reg.registeredResource);
    return rc;
  }

  // Queues the wait on the default stream and returns at once. It has to be called before submit,
  // so that the encode lands behind it.
  void waitRenderDone(uint64_t value) {
    CUDA_EXTERNAL_SEMAPHORE_WAIT_PARAMS wait{};
    wait.params.fence.value = value;
    ASSERT_EQ(drivers.cu<tcuWaitExternalSemaphoresAsync>("cuWaitExternalSemaphoresAsync")(&renderDone, &wait, 1,
                                                                                           nullptr),
              CUDA_SUCCESS);
  }

  // Maps the image and encodes it into the one bitstream buffer. The output must be collected
  // before the same image is submitted again, because an input that is still mapped cannot be
  // mapped twice. An image index that was not registered throws from at().
  NVENCSTATUS submit(size_t image, uint32_t flags, uint32_t inputWidth = 0, uint32_t inputHeight = 0) {
    NV_ENC_MAP_INPUT_RESOURCE map{};
    map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
    map.registeredResource = registered.at(image);
    if (NVENCSTATUS rc = nvenc.nvEncMapInputResource(encoder, &map)) return rc;
    // Set only after a successful mapping. A submit that fails to map therefore leaves the handle
    // of the earlier frame in place, and that frame can still be unmapped.
    mapped = map.mappedResource;
    NV_ENC_PIC_PARAMS picture{};
    picture.version = NV_ENC_PIC_PARAMS_VER;
    // Zero stands for the session's current size, which is 32 by 16 after a halving. The pitch
    // below does not follow it: the buffer keeps its full rows of 256 bytes, and only the region
    // read gets smaller.
    picture.inputWidth = inputWidth ? inputWidth : params.encodeWidth;
    picture.inputHeight = inputHeight ? inputHeight : params.encodeHeight;
    picture.inputPitch = 4 * kWidth;
    picture.encodePicFlags = flags;
    picture.inputBuffer = mapped;
    picture.outputBitstream = bitstream;
    picture.bufferFmt = map.mappedBufferFmt;
    picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    return nvenc.nvEncEncodePicture(encoder, &picture);
  }

  // Locks, copies, unlocks and unmaps, as the kit collects a frame's output.
  std::vector<EncodedPicture> collect() {
    // doNotWait stays zero, so the lock blocks until the encode has finished, including any stream
    // wait ahead of it.
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = bitstream;
    // The checks in this helper do not stop it, so that the unlock and unmap below are still
    // attempted after a failed check and the buffer is free for the next frame.
    EXPECT_EQ(nvenc.nvEncLockBitstream(encoder, &lock), NV_ENC_SUCCESS);
    std::vector<EncodedPicture> pictures;
    std::string error;
    EXPECT_TRUE(parseBitstream(lock.bitstreamBufferPtr, lock.bitstreamSizeInBytes, pictures, &error)) << error;
    EXPECT_EQ(pictures.size(), 1u);
    if (!pictures.empty()) {
      EXPECT_EQ(lock.pictureType, pictures[0].idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P);
    }
    // Comes after the parsing, because the pointer from the lock may be read only while the buffer
    // is locked.
    EXPECT_EQ(nvenc.nvEncUnlockBitstream(encoder, bitstream), NV_ENC_SUCCESS);
    EXPECT_EQ(nvenc.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
    mapped = nullptr;
    return pictures;
  }

  // An empty result becomes a default picture, so the caller's comparisons fail instead of reading
  // past the end of the vector.
  EncodedPicture encodeOne(size_t image, uint32_t flags) {
    EXPECT_EQ(submit(image, flags), NV_ENC_SUCCESS);
    std::vector<EncodedPicture> pictures = collect();
    return pictures.empty() ? EncodedPicture{} : pictures[0];
  }

  // Works on copies of the current settings and stores them only when the driver accepts. After a
  // refusal `params` and `config` still describe the running session, and submit goes on using the
  // right size.
  NVENCSTATUS reconfigure(uint32_t width, uint32_t height, uint32_t bitrate, bool forceIdr) {
    NV_ENC_RECONFIGURE_PARAMS reconfig{};
    reconfig.version = NV_ENC_RECONFIGURE_PARAMS_VER;
    NV_ENC_CONFIG changed = config;
    changed.rcParams.averageBitRate = changed.rcParams.maxBitRate = bitrate;
    // Keeps the buffer at 1.2 times the rate: 40000000 / 5 * 6 = 48000000.
    changed.rcParams.vbvBufferSize = changed.rcParams.vbvInitialDelay = bitrate / 5 * 6;
    reconfig.reInitEncodeParams = params;
    reconfig.reInitEncodeParams.encodeWidth = reconfig.reInitEncodeParams.darWidth = width;
    reconfig.reInitEncodeParams.encodeHeight = reconfig.reInitEncodeParams.darHeight = height;
    reconfig.reInitEncodeParams.encodeConfig = &changed;
    reconfig.forceIDR = forceIdr;
    const NVENCSTATUS rc = nvenc.nvEncReconfigureEncoder(encoder, &reconfig);
    if (rc == NV_ENC_SUCCESS) {
      // The accepted parameters still point at the local `changed`, which ends with this function.
      // The configuration is therefore copied into the member and the pointer redirected to it.
      params = reconfig.reInitEncodeParams;
      config = changed;
      params.encodeConfig = &config;
    }
    return rc;
  }

  // Inputs and the bitstream buffer are released before the session that owns them. The device
  // pointers stay mapped in `pointers`, so a test can open another session and register them
  // again. The handles are nulled so that TearDown does not repeat the work.
  void destroy() {
    for (NV_ENC_REGISTERED_PTR resource : registered) {
      EXPECT_EQ(nvenc.nvEncUnregisterResource(encoder, resource), NV_ENC_SUCCESS);
    }
    registered.clear();
    if (bitstream) {
      EXPECT_EQ(nvenc.nvEncDestroyBitstreamBuffer(encoder, bitstream), NV_ENC_SUCCESS);
    }
    EXPECT_EQ(nvenc.nvEncDestroyEncoder(encoder), NV_ENC_SUCCESS);
    encoder = nullptr;
    bitstream = nullptr;
  }

  // Declared first and so destroyed last among the members; the function table below points into
  // its library.
  Drivers drivers;
  NV_ENCODE_API_FUNCTION_LIST nvenc{};
  CUcontext context = nullptr;
  void* encoder = nullptr;
  NV_ENC_INITIALIZE_PARAMS params{};
  NV_ENC_CONFIG config{};
  NV_ENC_OUTPUT_PTR bitstream = nullptr;
  // The input mapping of the frame in flight. One is enough, because the tests collect a frame
  // before they submit the next.
  NV_ENC_INPUT_PTR mapped = nullptr;
  std::vector<CUexternalMemory> memories;
  std::vector<CUdeviceptr> pointers;
  std::vector<NV_ENC_REGISTERED_PTR> registered;
  CUexternalSemaphore renderDone = nullptr;
};

struct Codec {
  GUID guid;
  uint32_t id;  // as the bitstream records it
};

// GoogleTest finds this overload through the namespace of Codec and prints the codec's name, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const Codec& codec, std::ostream* out) { *out << (codec.id == 1 ? "H.264" : "HEVC"); }

// Adds the codec parameter to the session fixture; its tests run once for each codec listed in the
// instantiation below.
class NvencCodecTest : public NvencStandinTest, public ::testing::WithParamInterface<Codec> {};

// Encodes three pictures in one session and one in a second, and compares what the bitstream
// records with what was asked for. The two images have different fills, so a digest of the wrong
// input is noticed.
TEST_P(NvencCodecTest, OutputRecordsWhatWasEncoded) {
  RendererFixture renderer(kWidth, kHeight, 2);
  renderer.fill(0, 10);
  renderer.fill(1, 11);
  ASSERT_EQ(initialize(GetParam().guid), NV_ENC_SUCCESS);
  importRenderer(renderer);

  const EncodedPicture first = encodeOne(0, NV_ENC_PIC_FLAG_FORCEIDR | NV_ENC_PIC_FLAG_OUTPUT_SPSPPS);
  EXPECT_EQ(first.codec, GetParam().id);
  EXPECT_TRUE(first.idr);
  EXPECT_TRUE(first.parameterSets);
  EXPECT_EQ(first.width, kWidth);
  EXPECT_EQ(first.height, kHeight);
  EXPECT_EQ(first.averageBitRate, 20000000u);
  EXPECT_EQ(first.maxBitRate, 20000000u);
  EXPECT_EQ(first.vbvBufferSize, 24000000u);
  EXPECT_EQ(first.frameRateNum, 60u);
  EXPECT_EQ(first.frameRateDen, 1u);
  // Numbering starts at 0 in each session, as the picture from the second session shows again
  // further down.
  EXPECT_EQ(first.frameNumber, 0u);
  EXPECT_EQ(first.digest, renderer.digest(0));

  const EncodedPicture second = encodeOne(1, 0);
  EXPECT_FALSE(second.idr);
  EXPECT_FALSE(second.parameterSets);
  EXPECT_EQ(second.frameNumber, 1u);
  EXPECT_EQ(second.digest, renderer.digest(1));
  EXPECT_NE(second.digest, first.digest);

  // A forced IDR picture without the parameter-set flag carries none.
  const EncodedPicture third = encodeOne(0, NV_ENC_PIC_FLAG_FORCEIDR);
  EXPECT_TRUE(third.idr);
  EXPECT_FALSE(third.parameterSets);

  // The first picture of a session is an IDR picture, but it carries parameter
  // sets only when asked, like any other.
  destroy();
  ASSERT_EQ(initialize(GetParam().guid), NV_ENC_SUCCESS);
  // The old registrations ended with their session. The pointers and their memories did not, so
  // nothing has to be imported again.
  for (CUdeviceptr pointer : pointers) ASSERT_EQ(registerInput(pointer), NV_ENC_SUCCESS);
  const EncodedPicture fresh = encodeOne(1, 0);
  EXPECT_TRUE(fresh.idr);
  EXPECT_FALSE(fresh.parameterSets);
  EXPECT_EQ(fresh.frameNumber, 0u);

  const std::vector<EncoderSessionInfo> sessions = encoderSessions();
  // Sessions are listed in the order they were opened, and a destroyed one stays in the list with
  // its final counts.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions[0].destroyed);
  EXPECT_EQ(sessions[0].pictures, 3u);
  EXPECT_EQ(sessions[0].registeredAtDestroy + sessions[0].mappedAtDestroy + sessions[0].bitstreamBuffersAtDestroy, 0u);
  EXPECT_EQ(sessions[1].config.rcParams.averageBitRate, 20000000u);
  EXPECT_EQ(sessions[1].initializeParams.encodeWidth, kWidth);
  // The recorded parameters do not keep the client's pointer, which may dangle by the time they
  // are read; the configuration is recorded as a struct of its own.
  EXPECT_EQ(sessions[1].initializeParams.encodeConfig, nullptr);
}

// Counts pictures through two whole IDR intervals. With no flags set, an IDR picture is expected
// at 0, at kPresetGopLength and at twice that; the loop bounds are inclusive so that the last of
// them is covered.
TEST_P(NvencCodecTest, PresetsInsertIdrPicturesUntilTheIdrPeriodIsInfinite) {
  RendererFixture renderer(kWidth, kHeight, 1);
  ASSERT_EQ(initialize(GetParam().guid), NV_ENC_SUCCESS);
  importRenderer(renderer);
  // An infinite gopLength alone leaves the preset's IDR interval in force.
  for (uint32_t picture = 0; picture <= 2 * kPresetGopLength; ++picture) {
    ASSERT_EQ(encodeOne(0, 0).idr, picture % kPresetGopLength == 0) << "picture " << picture;
  }
  // The IDR period is part of the configuration given at initialization, so the second half needs
  // a new session.
  destroy();
  ASSERT_EQ(initialize(GetParam().guid, true), NV_ENC_SUCCESS);
  for (CUdeviceptr pointer : pointers) ASSERT_EQ(registerInput(pointer), NV_ENC_SUCCESS);
  // Running up to and including kPresetGopLength is enough: that is where the preset would have
  // inserted its next IDR picture.
  for (uint32_t picture = 0; picture <= kPresetGopLength; ++picture) {
    ASSERT_EQ(encodeOne(0, 0).idr, picture == 0) << "picture " << picture;
  }
}

// The name generator returns H264 without the dot, since GoogleTest accepts only letters, digits
// and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Codecs, NvencCodecTest,
                         ::testing::Values(Codec{NV_ENC_CODEC_H264_GUID, 1}, Codec{NV_ENC_CODEC_HEVC_GUID, 2}),
                         [](const ::testing::TestParamInfo<Codec>& info) { return info.param.id == 1 ? "H264" : "HEVC"; });

// Shows that submitting a picture does not read its pixels yet. The image holds fill 1 when it is
// submitted and fill 2 when the wait is released, and the digest has to match fill 2.
TEST_F(NvencStandinTest, EncodingReadsTheInputAfterTheRenderDoneWait) {
  RendererFixture renderer(kWidth, kHeight, 1);
  renderer.fill(0, 1);
  ASSERT_EQ(initialize(NV_ENC_CODEC_H264_GUID), NV_ENC_SUCCESS);
  importRenderer(renderer);
  waitRenderDone(7);
  ASSERT_EQ(submit(0, 0), NV_ENC_SUCCESS);
  // The encode is now certainly held behind the wait for 7, so the busy result below is not a
  // matter of timing.
  ASSERT_TRUE(waitForBlockedWaits(1, kGuard));
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream;
  lock.doNotWait = 1;
  EXPECT_EQ(nvenc.nvEncLockBitstream(encoder, &lock), NV_ENC_ERR_LOCK_BUSY);

  // The renderer finishes the frame only now: the encoder must see these pixels.
  EXPECT_EQ(deviceBusyTime().count(), 0);  // waiting is not work
  // The pixels are written before the counter advances. In the other order the encoder could read
  // the image while it is being filled.
  renderer.fill(0, 2);
  renderer.advanceRenderDone(7);
  const std::vector<EncodedPicture> pictures = collect();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].digest, renderer.digest(0));
  EXPECT_GT(deviceBusyTime().count(), 0);
}

// Shrinks the picture and doubles the rate, then tries changes that must be refused, then lowers
// the rate alone. A picture is encoded after each stage to show which settings are in force.
TEST_F(NvencStandinTest, ReconfigurationChangesSizeAndRate) {
  RendererFixture renderer(kWidth, kHeight, 1);
  renderer.fill(0, 5);
  ASSERT_EQ(initialize(NV_ENC_CODEC_HEVC_GUID), NV_ENC_SUCCESS);
  importRenderer(renderer);
  encodeOne(0, 0);

  ASSERT_EQ(reconfigure(kWidth / 2, kHeight / 2, 40000000, true), NV_ENC_SUCCESS);
  const EncodedPicture half = encodeOne(0, 0);
  EXPECT_TRUE(half.idr);
  EXPECT_FALSE(half.parameterSets);  // not asked for
  EXPECT_EQ(half.width, kWidth / 2);
  EXPECT_EQ(half.height, kHeight / 2);
  EXPECT_EQ(half.averageBitRate, 40000000u);
  EXPECT_EQ(half.vbvBufferSize, 48000000u);
  EXPECT_EQ(half.digest, renderer.digest(0, kWidth / 2, kHeight / 2));  // the top-left region

  // Above the maximum encode size, or odd in a 4:2:0 stream: refused, nothing changes.
  EXPECT_EQ(reconfigure(kWidth * 2, kHeight * 2, 40000000, true), NV_ENC_ERR_INVALID_PARAM);
  EXPECT_EQ(reconfigure(kWidth / 2 - 1, kHeight / 2, 40000000, true), NV_ENC_ERR_INVALID_PARAM);
  EXPECT_EQ(reconfigure(kWidth / 2, kHeight / 2 + 1, 40000000, true), NV_ENC_ERR_INVALID_PARAM);
  failCall("nvEncReconfigureEncoder", NV_ENC_ERR_GENERIC);
  EXPECT_EQ(reconfigure(kWidth, kHeight, 2000000, false), NV_ENC_ERR_GENERIC);
  // Four changes were refused: 128 by 64, a width of 31, a height of 17 and the injected failure.
  // The picture is still 32 by 16 at 40 Mbit/s, and no IDR was forced.
  const EncodedPicture same = encodeOne(0, 0);
  EXPECT_FALSE(same.idr);
  EXPECT_EQ(same.width, kWidth / 2);
  EXPECT_EQ(same.averageBitRate, 40000000u);

  // A new rate alone is no IDR.
  ASSERT_EQ(reconfigure(kWidth / 2, kHeight / 2, 2000000, false), NV_ENC_SUCCESS);
  const EncodedPicture slower = encodeOne(0, 0);
  EXPECT_FALSE(slower.idr);
  EXPECT_EQ(slower.averageBitRate, 2000000u);
  // Counts the two accepted changes; the four refused ones are left out.
  EXPECT_EQ(encoderSessions().at(0).reconfigurations, 2u);
}

// Steps one buffer and one input through their states and tries the wrong call in each: locking
// before an encode, mapping twice, unregistering while mapped, locking twice, and unlocking or
// unmapping twice.
TEST_F(NvencStandinTest, BuffersAndMappingsKeepTheirLifetimes) {
  RendererFixture renderer(kWidth, kHeight, 1);
  ASSERT_EQ(initialize(NV_ENC_CODEC_H264_GUID), NV_ENC_SUCCESS);
  importRenderer(renderer);

  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream;
  EXPECT_EQ(nvenc.nvEncLockBitstream(encoder, &lock), NV_ENC_ERR_INVALID_CALL);  // nothing encoded yet

  ASSERT_EQ(submit(0, 0), NV_ENC_SUCCESS);
  NV_ENC_MAP_INPUT_RESOURCE again{};
  again.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  again.registeredResource = registered[0];
  EXPECT_EQ(nvenc.nvEncMapInputResource(encoder, &again), NV_ENC_ERR_MAP_FAILED);
  EXPECT_EQ(nvenc.nvEncUnregisterResource(encoder, registered[0]), NV_ENC_ERR_INVALID_CALL);

  ASSERT_EQ(nvenc.nvEncLockBitstream(encoder, &lock), NV_ENC_SUCCESS);
  EXPECT_EQ(liveObjects().lockedBitstreams, 1);
  EXPECT_EQ(nvenc.nvEncLockBitstream(encoder, &lock), NV_ENC_ERR_INVALID_CALL);
  // Copied while the buffer is locked; the parse at the end of this section runs after the unlock
  // and has to use the copy.
  const std::string copy(static_cast<const char*>(lock.bitstreamBufferPtr), lock.bitstreamSizeInBytes);
  // Fails at the mapping step, before anything is encoded. `mapped` keeps the handle of the first
  // submit, which is the one unmapped below.
  EXPECT_EQ(submit(0, 0), NV_ENC_ERR_MAP_FAILED);  // still mapped
  ASSERT_EQ(nvenc.nvEncUnlockBitstream(encoder, bitstream), NV_ENC_SUCCESS);
  EXPECT_EQ(nvenc.nvEncUnlockBitstream(encoder, bitstream), NV_ENC_ERR_INVALID_CALL);
  ASSERT_EQ(nvenc.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
  EXPECT_EQ(nvenc.nvEncUnmapInputResource(encoder, mapped), NV_ENC_ERR_RESOURCE_NOT_MAPPED);
  std::vector<EncodedPicture> pictures;
  EXPECT_TRUE(parseBitstream(copy.data(), copy.size(), pictures));

  // What the client leaves behind, the destroy releases and reports.
  ASSERT_EQ(submit(0, 0), NV_ENC_SUCCESS);
  // Calls the driver directly, because the destroy helper would release the input and the buffer
  // first. With `encoder` set to null, TearDown does not touch the handles left in the fixture.
  ASSERT_EQ(nvenc.nvEncDestroyEncoder(encoder), NV_ENC_SUCCESS);
  encoder = nullptr;
  const EncoderSessionInfo session = encoderSessions().at(0);
  EXPECT_TRUE(session.destroyed);
  EXPECT_EQ(session.registeredAtDestroy, 1u);
  EXPECT_EQ(session.mappedAtDestroy, 1u);
  EXPECT_EQ(session.bitstreamBuffersAtDestroy, 1u);
  // The handle is null by now and is refused before the missing picture parameters matter.
  EXPECT_EQ(nvenc.nvEncEncodePicture(encoder, nullptr), NV_ENC_ERR_INVALID_ENCODERDEVICE);
}

// Takes the context away while an encode is stuck behind a wait that nobody will satisfy. The wait
// has to end, the output must be reported as lost, and the session must still be possible to
// close.
TEST_F(NvencStandinTest, DestroyingTheContextEndsAPendingEncode) {
  RendererFixture renderer(kWidth, kHeight, 1);
  ASSERT_EQ(initialize(NV_ENC_CODEC_H264_GUID), NV_ENC_SUCCESS);
  importRenderer(renderer);
  waitRenderDone(9);  // never reached
  ASSERT_EQ(submit(0, 0), NV_ENC_SUCCESS);
  ASSERT_TRUE(waitForBlockedWaits(1, kGuard));

  // The driver releases the context's imports with it, and their descriptors.
  ASSERT_EQ(drivers.cu<tcuCtxDestroy_v2>("cuCtxDestroy_v2")(context), CUDA_SUCCESS);
  EXPECT_EQ(blockedWaits(), 0);
  EXPECT_EQ(closedDescriptors(), (std::vector<FileId>{renderer.imageFile(0), renderer.renderDoneFile()}));
  // These went with the context, so they are dropped here to keep TearDown from releasing them
  // again.
  memories.clear();
  pointers.clear();
  renderDone = nullptr;
  NV_ENC_LOCK_BITSTREAM lock{};
  lock.version = NV_ENC_LOCK_BITSTREAM_VER;
  lock.outputBitstream = bitstream;
  EXPECT_EQ(nvenc.nvEncLockBitstream(encoder, &lock), NV_ENC_ERR_INVALID_DEVICE);
  // The session outlives its context far enough to be cleaned up: unmapping, unregistering and
  // destroying still succeed.
  EXPECT_EQ(nvenc.nvEncUnmapInputResource(encoder, mapped), NV_ENC_SUCCESS);
  destroy();
  ASSERT_EQ(drivers.cu<tcuCtxCreate_v2>("cuCtxCreate_v2")(&context, 0, 0), CUDA_SUCCESS);  // for TearDown
}

// The second open is refused but still returns a handle that counts as a live session. Such a
// handle cannot be used for work and has to be destroyed like any other.
TEST_F(NvencStandinTest, SessionBeyondTheLimitFailsButMustStillBeDestroyed) {
  setSessionLimit(1);
  ASSERT_EQ(open(), NV_ENC_SUCCESS);
  // Saved because the next open overwrites `encoder`.
  void* first = encoder;
  EXPECT_EQ(open(), NV_ENC_ERR_OUT_OF_MEMORY);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(liveObjects().encoderSessions, 2);
  NV_ENC_CREATE_BITSTREAM_BUFFER create{};
  create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  EXPECT_EQ(nvenc.nvEncCreateBitstreamBuffer(encoder, &create), NV_ENC_ERR_INVALID_ENCODERDEVICE);
  EXPECT_EQ(nvenc.nvEncDestroyEncoder(encoder), NV_ENC_SUCCESS);
  EXPECT_EQ(liveObjects().encoderSessions, 1);
  EXPECT_EQ(nvenc.nvEncDestroyEncoder(first), NV_ENC_SUCCESS);
  encoder = nullptr;
  ASSERT_EQ(open(), NV_ENC_SUCCESS);  // the limit counts open sessions only
}

// Changes one field at a time from a set of parameters that ends up valid, so each refusal points
// at a single cause. The later part covers the API version and the creation of the function table.
TEST_F(NvencStandinTest, StructVersionsAndLimitsAreChecked) {
  ASSERT_EQ(open(), NV_ENC_SUCCESS);
  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER - 1;
  EXPECT_EQ(nvenc.nvEncGetEncodePresetConfigEx(encoder, NV_ENC_CODEC_H264_GUID, NV_ENC_PRESET_P3_GUID,
                                               NV_ENC_TUNING_INFO_LOW_LATENCY, &preset),
            NV_ENC_ERR_INVALID_VERSION);
  NV_ENC_INITIALIZE_PARAMS init{};
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  init.encodeGUID = NV_ENC_CODEC_H264_GUID;
  init.presetGUID = NV_ENC_PRESET_P3_GUID;
  init.tuningInfo = NV_ENC_TUNING_INFO_LOW_LATENCY;
  init.encodeWidth = 8192;
  init.encodeHeight = 64;
  init.frameRateNum = 60;
  init.frameRateDen = 1;
  EXPECT_EQ(nvenc.nvEncInitializeEncoder(encoder, &init), NV_ENC_ERR_INVALID_PARAM);  // wider than 4096
  init.encodeWidth = 63;
  EXPECT_EQ(nvenc.nvEncInitializeEncoder(encoder, &init), NV_ENC_ERR_INVALID_PARAM);  // odd, and 4:2:0
  init.encodeWidth = 64;
  // The width is valid again at 64, which leaves the asynchronous mode as the reason for the
  // refusal.
  init.enableEncodeAsync = 1;
  EXPECT_EQ(nvenc.nvEncInitializeEncoder(encoder, &init), NV_ENC_ERR_UNSUPPORTED_PARAM);
  init.enableEncodeAsync = 0;
  init.version = NV_ENC_INITIALIZE_PARAMS_VER + 1;
  EXPECT_EQ(nvenc.nvEncInitializeEncoder(encoder, &init), NV_ENC_ERR_INVALID_VERSION);
  EXPECT_STRNE(nvenc.nvEncGetLastErrorString(encoder), "");
  init.version = NV_ENC_INITIALIZE_PARAMS_VER;
  EXPECT_EQ(nvenc.nvEncInitializeEncoder(encoder, &init), NV_ENC_SUCCESS);  // the preset's configuration
  EXPECT_EQ(nvenc.nvEncInitializeEncoder(encoder, &init), NV_ENC_ERR_INVALID_CALL);
  // encodeConfig was null, so the recorded configuration is what the preset supplied: constant
  // bitrate, and a frame interval of 1, which means no B-frames.
  const EncoderSessionInfo session = encoderSessions().at(0);
  EXPECT_EQ(session.config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
  EXPECT_EQ(session.config.frameIntervalP, 1);
  EXPECT_EQ(nvenc.nvEncDestroyEncoder(encoder), NV_ENC_SUCCESS);
  encoder = nullptr;

  // A driver older than the API the client was built for.
  setMaxNvencApiVersion(11, 0);
  uint32_t version = 0;
  auto maxVersion = reinterpret_cast<decltype(&NvEncodeAPIGetMaxSupportedVersion)>(
      dlsym(drivers.nvencLibrary, "NvEncodeAPIGetMaxSupportedVersion"));
  ASSERT_EQ(maxVersion(&version), NV_ENC_SUCCESS);
  // The major version sits above the low four bits, which hold the minor one: 11 * 16 + 0 = 176,
  // or 0xb0.
  EXPECT_EQ(version, 0xb0u);
  EXPECT_EQ(open(), NV_ENC_ERR_INVALID_VERSION);
  // Unlike the open beyond the session limit, this refusal leaves no handle, so there is nothing
  // to destroy.
  EXPECT_EQ(encoder, nullptr);

  NV_ENCODE_API_FUNCTION_LIST list{};
  list.version = NV_ENCODE_API_FUNCTION_LIST_VER + 1;
  auto create = reinterpret_cast<decltype(&NvEncodeAPICreateInstance)>(
      dlsym(drivers.nvencLibrary, "NvEncodeAPICreateInstance"));
  EXPECT_EQ(create(&list), NV_ENC_ERR_INVALID_VERSION);
  failCall("NvEncodeAPICreateInstance", NV_ENC_ERR_NO_ENCODE_DEVICE);
  list.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  EXPECT_EQ(create(&list), NV_ENC_ERR_NO_ENCODE_DEVICE);
  // A failed creation leaves the table unfilled. The injected failure applies to one call, so the
  // same table can be filled by the next.
  EXPECT_EQ(list.nvEncOpenEncodeSessionEx, nullptr);
  ASSERT_EQ(create(&list), NV_ENC_SUCCESS);
  // The entry is present and callable although the operation is not provided, so a client gets an
  // error code instead of jumping through a null pointer.
  EXPECT_EQ(list.nvEncSetIOCudaStreams(nullptr, nullptr, nullptr), NV_ENC_ERR_UNIMPLEMENTED);
}

}  // namespace
}  // namespace velto::standin
