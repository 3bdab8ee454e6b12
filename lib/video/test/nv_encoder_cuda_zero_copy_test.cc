// The zero-copy kit encoder on the GPU stand-in: external images registered
// as its inputs, buffer selection, and the errors its callers rely on.
#include "nvidia/nv_encoder_cuda_zero_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "nvidia/cuda_driver.h"
#include "renderer_fixture.h"
#include "standin_bitstream.h"
#include "standin_control.h"
#include "video_codec.h"

namespace velto::remote {
namespace {

using ::testing::HasSubstr;

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 32;

// Starts the ring where a long session has brought it.
class LongRunningEncoder : public NvEncoderCudaZeroCopy {
 public:
  using NvEncoderCudaZeroCopy::NvEncoderCudaZeroCopy;
  // Both counters get the same value, so that no gap between them looks like frames still pending.
  void startAt(int32_t frames) { toSend = got = frames; }
};

// Gives every test a CUDA context and three renderer images, each imported as external memory and
// mapped to a device pointer. The encoder is left to the test, because some tests need one that is
// not initialised or fails to construct. TearDown also acts as a leak check for every test.
class NvEncoderCudaZeroCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    const CudaDriver& cu = cudaDriver();
    ASSERT_EQ(cu.cuInit(0), CUDA_SUCCESS);
    CUdevice device = 0;
    ASSERT_EQ(cu.cuDeviceGet(&device, 0), CUDA_SUCCESS);
    ASSERT_EQ(cu.cuCtxCreate_v2(&context, 0, device), CUDA_SUCCESS);
    renderer = std::make_unique<standin::RendererFixture>(kWidth, kHeight, 3);
    for (const VideoEncoderImportTarget& target : renderer->exportTargets()) {
      CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
      desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
      // A successful import takes over the descriptor, so the test must not close it.
      desc.handle.fd = target.fd;
      desc.size = target.size;
      CUexternalMemory memory = nullptr;
      ASSERT_EQ(cu.cuImportExternalMemory(&memory, &desc), CUDA_SUCCESS);
      memories.push_back(memory);
      CUDA_EXTERNAL_MEMORY_BUFFER_DESC buffer{};
      buffer.size = target.size;
      CUdeviceptr pointer = 0;
      ASSERT_EQ(cu.cuExternalMemoryGetMappedBuffer(&pointer, memory, &buffer), CUDA_SUCCESS);
      pointers.push_back(pointer);
    }
  }

  void TearDown() override {
    // The encoder goes first, while the context and the mapped pointers it uses still exist. The
    // mappings are then freed before their external memory, and the context last.
    kit.reset();
    const CudaDriver& cu = cudaDriver();
    for (CUdeviceptr pointer : pointers) cu.cuMemFree_v2(pointer);
    for (CUexternalMemory memory : memories) cu.cuDestroyExternalMemory(memory);
    // TearDown also runs when SetUp stopped early, so the context may never have been created.
    if (context != nullptr) cu.cuCtxDestroy_v2(context);
    const standin::LiveObjects live = standin::liveObjects();
    EXPECT_EQ(live.encoderSessions, 0);
    EXPECT_EQ(live.registeredResources, 0);
    EXPECT_EQ(live.bitstreamBuffers, 0);
    EXPECT_THAT(standin::violations(), ::testing::IsEmpty());
  }

  void createEncoder() {
    // Builds the derived type although the member has the base type. The downcast to
    // LongRunningEncoder is valid only after this helper, not in tests that construct the base
    // class themselves.
    kit = std::make_unique<LongRunningEncoder>(context, kWidth, kHeight, NV_ENC_BUFFER_FORMAT_ABGR);
    NV_ENC_INITIALIZE_PARAMS params{};
    NV_ENC_CONFIG config{};
    params.version = NV_ENC_INITIALIZE_PARAMS_VER;
    config.version = NV_ENC_CONFIG_VER;
    // The configuration is a local reached through this pointer, so it is valid only until this
    // helper returns.
    params.encodeConfig = &config;
    kit->CreateDefaultEncoderParams(&params, NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_P3_GUID,
                                    NV_ENC_TUNING_INFO_LOW_LATENCY);
    kit->CreateEncoder(&params);
  }

  std::vector<void*> buffers() const {
    std::vector<void*> result;
    for (CUdeviceptr pointer : pointers) result.push_back(reinterpret_cast<void*>(pointer));
    return result;
  }

  // Encodes the next input and expects one packet holding one picture. On failure it returns an
  // empty picture, so the caller's digest comparison goes on without reading past an empty vector.
  standin::EncodedPicture encodeOne() {
    std::vector<std::vector<uint8_t>> packets;
    kit->EncodeFrame(packets);
    EXPECT_EQ(packets.size(), 1u);
    std::vector<standin::EncodedPicture> pictures;
    if (!packets.empty()) {
      EXPECT_TRUE(standin::parseBitstream(packets[0].data(), packets[0].size(), pictures));
    }
    EXPECT_EQ(pictures.size(), 1u);
    return pictures.empty() ? standin::EncodedPicture{} : pictures[0];
  }

  CUcontext context = nullptr;
  std::unique_ptr<standin::RendererFixture> renderer;
  std::vector<CUexternalMemory> memories;
  std::vector<CUdeviceptr> pointers;
  std::unique_ptr<NvEncoderCudaZeroCopy> kit;
};

TEST_F(NvEncoderCudaZeroCopyTest, RingGoesOnPastTwoToTheThirtyOneFrames) {
  createEncoder();
  kit->RegisterExternalInputBuffers(buffers());
  for (size_t i = 0; i < 3; i++) renderer->fill(i, static_cast<uint32_t>(20 + i));
  // INT32_MAX - 1 is a multiple of 3: the ring is at buffer 0.
  static_cast<LongRunningEncoder&>(*kit).startAt(std::numeric_limits<int32_t>::max() - 1);
  // The frame numbers are 2147483646, 2147483647 and two beyond the signed range, and must select
  // buffers 0, 1, 2, 0. A counter wrapped to -2147483648 would give -2 modulo 3, which is no valid
  // index.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(encodeOne().digest, renderer->digest(i % 3)) << i;
}

TEST_F(NvEncoderCudaZeroCopyTest, DefaultParametersUseTheConstructionSize) {
  kit = std::make_unique<NvEncoderCudaZeroCopy>(context, kWidth, kHeight, NV_ENC_BUFFER_FORMAT_ABGR);
  NV_ENC_INITIALIZE_PARAMS params{};
  NV_ENC_CONFIG config{};
  // Neither structure gets a version here, unlike in createEncoder, so the version checked at the
  // end must have been set by the call.
  params.encodeConfig = &config;
  kit->CreateDefaultEncoderParams(&params, NV_ENC_CODEC_HEVC_GUID, NV_ENC_PRESET_P3_GUID,
                                  NV_ENC_TUNING_INFO_LOW_LATENCY);
  // The call fills in the structure but must keep the caller's configuration pointer.
  EXPECT_EQ(params.encodeConfig, &config);
  EXPECT_EQ(params.encodeWidth, kWidth);
  EXPECT_EQ(params.darWidth, kWidth);
  EXPECT_EQ(params.maxEncodeWidth, kWidth);
  EXPECT_EQ(params.encodeHeight, kHeight);
  EXPECT_EQ(params.darHeight, kHeight);
  EXPECT_EQ(params.maxEncodeHeight, kHeight);
  EXPECT_EQ(params.frameRateDen, 1u);
  EXPECT_EQ(params.enablePTD, 1u);
  EXPECT_EQ(config.version, static_cast<uint32_t>(NV_ENC_CONFIG_VER));
}

TEST_F(NvEncoderCudaZeroCopyTest, SelectsTheRegisteredBufferModuloTheirNumber) {
  createEncoder();
  kit->RegisterExternalInputBuffers(buffers());
  EXPECT_EQ(standin::liveObjects().registeredResources, 3);
  // Each image gets its own fill value, so a digest tells which buffer was encoded.
  for (size_t i = 0; i < 3; i++) renderer->fill(i, static_cast<uint32_t>(10 + i));
  // 5 modulo 3 registered buffers selects buffer 2. The later indices go back to 0 and 1, so the
  // selection need not increase.
  kit->SetNextInputFrameIndex(5);
  EXPECT_EQ(encodeOne().digest, renderer->digest(2));
  kit->SetNextInputFrameIndex(0);
  EXPECT_EQ(encodeOne().digest, renderer->digest(0));
  kit->SetNextInputFrameIndex(1);
  EXPECT_EQ(encodeOne().digest, renderer->digest(1));
}

TEST_F(NvEncoderCudaZeroCopyTest, RegisteringBeforeCreateEncoderThrows) {
  kit = std::make_unique<NvEncoderCudaZeroCopy>(context, kWidth, kHeight, NV_ENC_BUFFER_FORMAT_ABGR);
  try {
    kit->RegisterExternalInputBuffers(buffers());
    FAIL() << "registered without an initialised encoder";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
    // The message starts with the name of the throwing function, which NVENC_THROW_ERROR takes
    // from __FUNCTION__.
    EXPECT_THAT(e.what(), HasSubstr("RegisterExternalInputBuffers : Encoder initialization failed"));
  }
  EXPECT_EQ(standin::liveObjects().registeredResources, 0);
}

TEST_F(NvEncoderCudaZeroCopyTest, ReleaseResourcesUnregistersTheInputs) {
  createEncoder();
  kit->RegisterExternalInputBuffers(buffers());
  kit->ReleaseResources();
  EXPECT_EQ(standin::liveObjects().registeredResources, 0);
  std::vector<std::vector<uint8_t>> packets;
  // With its inputs unregistered, the encoder must throw and not encode from a stale registration.
  EXPECT_THROW(kit->EncodeFrame(packets), NVENCException);
}

TEST_F(NvEncoderCudaZeroCopyTest, FailedReconfigureChangesNothing) {
  createEncoder();
  NV_ENC_CONFIG config{};
  NV_ENC_INITIALIZE_PARAMS params{};
  // GetInitializeParams writes the configuration through this pointer, so it has to be set before
  // the call.
  params.encodeConfig = &config;
  kit->GetInitializeParams(&params);
  const uint32_t bitrate = config.rcParams.averageBitRate;

  NV_ENC_CONFIG changed = config;
  changed.rcParams.averageBitRate = bitrate + 1000;
  NV_ENC_RECONFIGURE_PARAMS reconfigure{};
  reconfigure.version = NV_ENC_RECONFIGURE_PARAMS_VER;
  reconfigure.reInitEncodeParams = params;
  // The copied parameters still point to the old configuration; without this line the new bitrate
  // would never reach the encoder.
  reconfigure.reInitEncodeParams.encodeConfig = &changed;
  reconfigure.reInitEncodeParams.encodeWidth = kWidth / 2;
  // The injected failure serves one call only: the same request succeeds when it is repeated
  // below.
  standin::failCall("nvEncReconfigureEncoder", NV_ENC_ERR_INVALID_PARAM);
  try {
    kit->Reconfigure(&reconfigure);
    FAIL() << "reconfigured";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PARAM);
  }
  NV_ENC_CONFIG after{};
  NV_ENC_INITIALIZE_PARAMS afterParams{};
  afterParams.encodeConfig = &after;
  kit->GetInitializeParams(&afterParams);
  // Bitrate and width must both keep their old values, so the encoder may record new settings only
  // once the driver has accepted them.
  EXPECT_EQ(after.rcParams.averageBitRate, bitrate);
  EXPECT_EQ(afterParams.encodeWidth, kWidth);
  EXPECT_EQ(kit->GetEncodeWidth(), kWidth);

  kit->Reconfigure(&reconfigure);
  kit->GetInitializeParams(&afterParams);
  EXPECT_EQ(after.rcParams.averageBitRate, bitrate + 1000);
  EXPECT_EQ(kit->GetEncodeWidth(), kWidth / 2);
  // The width drops from 64 to 32 while the maximum stays at 64, as it was fixed when the encoder
  // was created.
  EXPECT_EQ(kit->GetMaxEncodeWidth(), kWidth);
}

TEST_F(NvEncoderCudaZeroCopyTest, GetInitializeParamsNeedsAConfiguration) {
  createEncoder();
  // The configuration pointer is null here; the second call passes no structure at all. Both must
  // throw and not write through null.
  NV_ENC_INITIALIZE_PARAMS params{};
  EXPECT_THROW(kit->GetInitializeParams(&params), NVENCException);
  EXPECT_THROW(kit->GetInitializeParams(nullptr), NVENCException);
}

TEST_F(NvEncoderCudaZeroCopyTest, FailedSessionOpenThrowsItsStatus) {
  standin::failCall("nvEncOpenEncodeSessionEx", NV_ENC_ERR_OUT_OF_MEMORY);
  try {
    // No object exists after the throw, so its destructor never runs; TearDown still expects no
    // open session.
    NvEncoderCudaZeroCopy failed(context, kWidth, kHeight, NV_ENC_BUFFER_FORMAT_ABGR);
    FAIL() << "constructed";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_OUT_OF_MEMORY);
  }
}

TEST_F(NvEncoderCudaZeroCopyTest, UnsupportedInputFormatIsRefused) {
  try {
    NvEncoderCudaZeroCopy failed(context, kWidth, kHeight, NV_ENC_BUFFER_FORMAT_NV12);
    FAIL() << "constructed";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_INVALID_PARAM);
  }
  // Both accepted formats are packed with 4 bytes per pixel, so 100 pixels take 400 bytes.
  EXPECT_EQ(NvEncoder::GetWidthInBytes(NV_ENC_BUFFER_FORMAT_AYUV, 100), 400u);
  EXPECT_EQ(NvEncoder::GetWidthInBytes(NV_ENC_BUFFER_FORMAT_ABGR, 100), 400u);
}

}  // namespace
}  // namespace velto::remote
