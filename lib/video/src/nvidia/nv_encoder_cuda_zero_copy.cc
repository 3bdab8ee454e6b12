/*
 * Encodes directly from device buffers supplied from outside: once the encoder is created,
 * registration replaces the whole ring, and an index chosen before each encode picks the entry.
 * The memory stays with whoever supplied it; a release only undoes the registration.
 */
#include "nvidia/nv_encoder_cuda_zero_copy.h"

NvEncoderCudaZeroCopy::NvEncoderCudaZeroCopy(CUcontext context, uint32_t width, uint32_t height,
                                             NV_ENC_BUFFER_FORMAT format)
    : NvEncoder(NV_ENC_DEVICE_TYPE_CUDA, context, width, height, format, 0) {
  if (encoderHandle == nullptr) NVENC_THROW_ERROR("Encoder Initialization failed", NV_ENC_ERR_INVALID_DEVICE);
  if (context == nullptr) NVENC_THROW_ERROR("Invalid Cuda Context", NV_ENC_ERR_INVALID_DEVICE);
}

NvEncoderCudaZeroCopy::~NvEncoderCudaZeroCopy() { ReleaseResources(); }

// Nothing to allocate: the ring count passed in is ignored, and RegisterExternalInputBuffers sets
// its own.
void NvEncoderCudaZeroCopy::AllocateInputBuffers(int32_t) {}

void NvEncoderCudaZeroCopy::ReleaseInputBuffers() { ReleaseResources(); }

void NvEncoderCudaZeroCopy::RegisterExternalInputBuffers(std::vector<void*> buffers) {
  if (!IsHWEncoderInitialized()) NVENC_THROW_ERROR("Encoder initialization failed", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  ReleaseResources();
  encoderBufferCount = static_cast<int32_t>(buffers.size());
  outputDelay = 0;
  toSend = got = 0;
  RegisterInputResources(std::move(buffers), NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR,
                         static_cast<int>(GetMaxEncodeWidth()), static_cast<int>(GetMaxEncodeHeight()),
                         static_cast<int>(GetWidthInBytes(GetPixelFormat(), GetMaxEncodeWidth())), GetPixelFormat(),
                         false);
}

void NvEncoderCudaZeroCopy::SetNextInputFrameIndex(int index) {
  if (encoderBufferCount <= 0) return;
  // Both counters move together, so that the entry encoded is the one collected. The second
  // addition and modulo bring a negative index into range: with 3 buffers, -1 gives 2 and 4 gives
  // 1.
  toSend = got = ((index % encoderBufferCount) + encoderBufferCount) % encoderBufferCount;
}

void NvEncoderCudaZeroCopy::ReleaseResources() {
  if (encoderHandle == nullptr) return;
  UnregisterInputResources();
  inputFrames.clear();
  referenceFrames.clear();
}
