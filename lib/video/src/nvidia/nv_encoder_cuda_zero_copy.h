// An NVENC encoder whose input buffers are the renderer's own images,
// registered once, so that a frame costs no copy: the caller only picks
// which registered buffer the next frame encodes.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

#include <vector>

#include "nvidia/nv_encoder.h"

class NvEncoderCudaZeroCopy : public NvEncoder {
 public:
  // Throws NVENCException (NV_ENC_ERR_INVALID_DEVICE) without an encoder
  // session or without a context.
  NvEncoderCudaZeroCopy(CUcontext context, uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format);
  ~NvEncoderCudaZeroCopy() override;

  // Registers the device pointers, in order, as the input buffers at the
  // full configured size (pitch 4 x width bytes), in place of any registered
  // before. Needs CreateEncoder first.
  void RegisterExternalInputBuffers(std::vector<void*> buffers);
  // Selects the registered buffer (index modulo their number) that the next
  // EncodeFrame encodes and collects.
  void SetNextInputFrameIndex(int index);
  // Unregisters the inputs.
  void ReleaseResources();

 protected:
  void AllocateInputBuffers(int32_t count) override;
  void ReleaseInputBuffers() override;
};
