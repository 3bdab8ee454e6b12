// The encoder on a machine without the NVIDIA drivers: every operation gives
// an ordinary error result and its error line, never a crash.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "nvidia/cuda_driver.h"
#include "nvidia/nv_encoder_cuda_zero_copy.h"
#include "nvidia/nv_video_encoder.h"

namespace velto::remote {
namespace {

// Runs its tests only where neither driver library can be loaded, and skips them elsewhere, since
// their expected errors would not occur there.
class NoDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* library : {"libcuda.so.1", "libnvidia-encode.so.1"}) {
      // RTLD_NOLOAD finds only a library that is already in the process. It is tried first because
      // a plain dlopen would succeed for that library too and give the wrong skip reason. A handle
      // found this way holds a reference, hence the dlclose.
      if (void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(handle);
        GTEST_SKIP() << library << " is loaded in this process";
      }
      if (void* handle = dlopen(library, RTLD_LAZY | RTLD_LOCAL)) {
        dlclose(handle);
        GTEST_SKIP() << library << " is installed on this machine";
      }
    }
  }

  test::LogCapture log;
};

// F_GETFD only reads the descriptor's flags, so asking does not change it.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(NoDriverTest, InitializeFailsWithTheCudaErrorLine) {
  NvVideoEncoder encoder{std::weak_ptr<HostMetrics>()};
  VideoCodecSettings settings;
  settings.codec = VideoCodec::kHEVC;
  settings.width = 64;
  settings.height = 32;
  // Codec and size are filled in, so the missing driver is what makes this fail.
  EXPECT_FALSE(encoder.initialize(settings, nullptr, nullptr));
  EXPECT_TRUE(log.contains(kLogError, "Unable to init CUDA (CUDA_ERROR_NOT_INITIALIZED)"));
  EXPECT_EQ(encoder.getSystemInfo(), "");
}

TEST_F(NoDriverTest, ImportBeforeInitializeClosesTargetsAndKeepsSemaphores) {
  NvVideoEncoder encoder{std::weak_ptr<HostMetrics>()};
  // Memory files serve as descriptors here, since only their ownership is tested and no GPU memory
  // is needed.
  const int image = memfd_create("image", MFD_CLOEXEC);
  int renderDone = memfd_create("render-done", MFD_CLOEXEC);
  int presentDone = memfd_create("present-done", MFD_CLOEXEC);
  ASSERT_GE(image, 0);
  const int renderDoneBefore = renderDone;
  const int presentDoneBefore = presentDone;

  std::vector<VideoEncoderImportTarget> targets(1);
  targets[0].fd = image;
  targets[0].size = 4096;
  // Size and tiling are acceptable, so the refusal comes from the missing initialize alone.
  targets[0].tiling = 1;
  EXPECT_FALSE(encoder.importVulkanTargets(std::move(targets), renderDone, presentDone));
  EXPECT_TRUE(log.contains(kLogError, "Cannot import targets before a successful initialize"));
  // The image descriptor is given up even when the import is refused.
  EXPECT_FALSE(isOpen(image));
  // Both semaphore descriptors are passed by reference, so the numbers are compared as well as
  // their being open. The test still owns them and closes them.
  EXPECT_EQ(renderDone, renderDoneBefore);
  EXPECT_EQ(presentDone, presentDoneBefore);
  EXPECT_TRUE(isOpen(renderDone));
  EXPECT_TRUE(isOpen(presentDone));
  close(renderDone);
  close(presentDone);
}

TEST_F(NoDriverTest, EncodeIsRefusedWithoutTargets) {
  NvVideoEncoder encoder{std::weak_ptr<HostMetrics>()};
  EXPECT_EQ(encoder.encode(0, std::make_unique<Metadata>(), nullptr), -1);
  EXPECT_TRUE(log.contains(kLogError, "Input targets have not been imported"));
  // With nothing queued, flush has to return and not wait for a frame.
  encoder.flush();
}

TEST_F(NoDriverTest, KitReportsTheMissingRuntime) {
  try {
    // A null context is enough, because the missing runtime is what gets reported.
    NvEncoderCudaZeroCopy kit(nullptr, 64, 32, NV_ENC_BUFFER_FORMAT_ABGR);
    FAIL() << "constructed without an NVENC runtime";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_NO_ENCODE_DEVICE);
    EXPECT_NE(std::string(e.what()).find("NVENC library file is not found"), std::string::npos);
  }
}

TEST_F(NoDriverTest, EveryDriverCallFailsAndIsNamed) {
  // The table can be called without a driver: its entries return an error status, so callers need
  // no null checks.
  const CudaDriver& cu = cudaDriver();
  int count = -1;
  EXPECT_EQ(cu.cuDeviceGetCount(&count), kCudaErrorNotInitialized);
  CUevent event = nullptr;
  EXPECT_EQ(cu.cuEventCreate(&event, 0), kCudaErrorNotInitialized);
  EXPECT_STREQ(cudaErrorName(kCudaErrorNotInitialized), "CUDA_ERROR_NOT_INITIALIZED");
  // A code without a name of its own gets a fixed fallback text, not a null pointer.
  EXPECT_STREQ(cudaErrorName(static_cast<CUresult>(2)), "CUDA_ERROR_UNKNOWN");
}

}  // namespace
}  // namespace velto::remote
