// Video codec vocabulary shared by the application and the library.
#pragma once

#include <cstdint>

#include "export.h"

namespace velto::remote {

enum class VideoCodec : uint32_t {
  kNone = 0,  // only the mock decoder accepts it
  kH264 = 1,
  kHEVC = 2,
};

struct VELTO_REMOTE_EXPORT VideoCodecSettings {
  VideoCodec codec = VideoCodec::kNone;
  uint32_t width = 0;   // encode width; imported rows are 4 * width bytes
  uint32_t height = 0;
  uint32_t frameRate = 60;  // informational; the library does not read it
  float maxResolutionScale = 1.0f;
  bool yuvInput = false;  // true: packed AYUV pixels, false: ABGR
};

// One exported GPU allocation from the renderer.
struct VELTO_REMOTE_EXPORT VideoEncoderImportTarget {
  int32_t fd = -1;      // given up with the import call
  uint64_t size = 0;    // bytes, imported whole
  uint32_t format = 0;  // informational; the library does not read it
  uint32_t tiling = 0;  // only 1 (linear) is accepted
};

// GPU times of the last encoded frame, in milliseconds.
struct VELTO_REMOTE_EXPORT EncoderFrameStats {
  float encodeStartToGpuWaitedMs = 0;
  float gpuWaitedToEncodeEndMs = 0;
  float encodeStartToEncodeEndMs = 0;
};

}  // namespace velto::remote
