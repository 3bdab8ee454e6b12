// An NVENC encoder on a CUDA context whose input ring lives in device
// memory that it allocates itself; callers copy each frame in.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

#include <vector>

#include "nvidia/nv_encoder.h"

class NvEncoderCuda : public NvEncoder {
 public:
  NvEncoderCuda(CUcontext context, uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format,
                uint32_t extraOutputDelay);
  ~NvEncoderCuda() override;

  // Copies a `width` x `height` image from `source` (host or device memory,
  // rows `sourcePitch` bytes apart, 0 meaning tightly packed) to the device
  // buffer `destination`. Ordered on `stream`; the null stream copies
  // synchronously.
  static void CopyToDeviceFrame(CUcontext context, void* source, uint32_t sourcePitch, CUdeviceptr destination,
                                uint32_t destinationPitch, int width, int height, CUmemorytype sourceMemoryType,
                                NV_ENC_BUFFER_FORMAT format, CUstream stream);

 protected:
  void AllocateInputBuffers(int32_t count) override;
  void ReleaseInputBuffers() override;

 private:
  void ReleaseCudaResources();

  CUcontext context;
  std::vector<CUdeviceptr> deviceBuffers;
};
