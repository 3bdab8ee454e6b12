/*
 * Allocates the encoder's input ring as pitched CUDA device memory, registers it with the base
 * class and copies frames into it. The base class asks for the ring while it creates the encoder
 * and for its release while it destroys it; that release and the destructor share one routine,
 * which can run twice. Driver failures become NVENCException when buffers are made or filled, but
 * are ignored during release.
 */
#include "nvidia/nv_encoder_cuda.h"

#include "nvidia/cuda_driver.h"

namespace {

const velto::remote::CudaDriver& cu() { return velto::remote::cudaDriver(); }

void checkCuda(CUresult result, const char* call, const char* functionName, int lineNo) {
  if (result == CUDA_SUCCESS) return;
  throw NVENCException::makeNVENCException(std::string(call) + " failed (" + velto::remote::cudaErrorName(result) + ")",
                                           NV_ENC_ERR_GENERIC, functionName, __FILE__, lineNo);
}

// A macro, because the function name, the line and the text of the call must come from the place
// of use.
#define CUDA_CALL(call) checkCuda((call), #call, __FUNCTION__, __LINE__)

// Makes a context current for the scope of one operation.
class ScopedContext {
 public:
  // A failed push throws from the constructor, so the destructor does not run and nothing is
  // popped that was not pushed.
  explicit ScopedContext(CUcontext context) { CUDA_CALL(cu().cuCtxPushCurrent_v2(context)); }
  ~ScopedContext() {
    CUcontext popped = nullptr;
    cu().cuCtxPopCurrent_v2(&popped);
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
};

}  // namespace

NvEncoderCuda::NvEncoderCuda(CUcontext context, uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format,
                             uint32_t extraOutputDelay)
    : NvEncoder(NV_ENC_DEVICE_TYPE_CUDA, context, width, height, format, extraOutputDelay), context(context) {
  if (encoderHandle == nullptr) NVENC_THROW_ERROR("Encoder Initialization failed", NV_ENC_ERR_INVALID_DEVICE);
  if (context == nullptr) NVENC_THROW_ERROR("Invalid Cuda Context", NV_ENC_ERR_INVALID_DEVICE);
}

// Released here because a virtual call from the base destructor would no longer reach this class;
// the base closes the session only afterwards.
NvEncoderCuda::~NvEncoderCuda() { ReleaseCudaResources(); }

void NvEncoderCuda::AllocateInputBuffers(int32_t count) {
  if (!IsHWEncoderInitialized()) NVENC_THROW_ERROR("Encoder initialization failed", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  const size_t rowBytes = GetWidthInBytes(GetPixelFormat(), GetMaxEncodeWidth());
  std::vector<void*> buffers;
  size_t pitch = 0;
  {
    ScopedContext current(context);
    for (int32_t i = 0; i < count; i++) {
      CUdeviceptr buffer = 0;
      CUDA_CALL(cu().cuMemAllocPitch_v2(&buffer, &pitch, rowBytes, GetMaxEncodeHeight(), 16));
      // Recorded at once, so that a later allocation that throws leaves this buffer to
      // ReleaseCudaResources.
      deviceBuffers.push_back(buffer);
      buffers.push_back(reinterpret_cast<void*>(buffer));
    }
  }
  RegisterInputResources(std::move(buffers), NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR,
                         static_cast<int>(GetMaxEncodeWidth()), static_cast<int>(GetMaxEncodeHeight()),
                         static_cast<int>(pitch), GetPixelFormat(), false);
}

void NvEncoderCuda::ReleaseInputBuffers() { ReleaseCudaResources(); }

void NvEncoderCuda::ReleaseCudaResources() {
  if (encoderHandle == nullptr || context == nullptr) return;
  // NVENC must let go of the buffers before their memory is freed.
  UnregisterInputResources();
  inputFrames.clear();
  if (deviceBuffers.empty()) return;
  // Pushed by hand rather than with ScopedContext, which can throw: this also runs in the
  // destructor.
  if (cu().cuCtxPushCurrent_v2(context) == CUDA_SUCCESS) {
    for (CUdeviceptr buffer : deviceBuffers) cu().cuMemFree_v2(buffer);
    CUcontext popped = nullptr;
    cu().cuCtxPopCurrent_v2(&popped);
  }
  deviceBuffers.clear();
}

void NvEncoderCuda::CopyToDeviceFrame(CUcontext context, void* source, uint32_t sourcePitch, CUdeviceptr destination,
                                      uint32_t destinationPitch, int width, int height, CUmemorytype sourceMemoryType,
                                      NV_ENC_BUFFER_FORMAT format, CUstream stream) {
  if (sourceMemoryType != CU_MEMORYTYPE_HOST && sourceMemoryType != CU_MEMORYTYPE_DEVICE)
    NVENC_THROW_ERROR("Invalid source memory type for copy", NV_ENC_ERR_OUT_OF_MEMORY);
  const uint32_t rowBytes = GetWidthInBytes(format, static_cast<uint32_t>(width));

  CUDA_MEMCPY2D copy{};
  copy.srcMemoryType = sourceMemoryType;
  if (sourceMemoryType == CU_MEMORYTYPE_HOST)
    copy.srcHost = source;
  else
    copy.srcDevice = reinterpret_cast<CUdeviceptr>(source);
  // Without a given pitch the rows have no padding: at 4 bytes a pixel, a width of 1920 gives
  // 7680.
  copy.srcPitch = sourcePitch != 0 ? sourcePitch : rowBytes;
  copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  copy.dstDevice = destination;
  copy.dstPitch = destinationPitch;
  copy.WidthInBytes = rowBytes;
  copy.Height = static_cast<size_t>(height);

  ScopedContext current(context);
  if (stream != nullptr)
    CUDA_CALL(cu().cuMemcpy2DAsync_v2(&copy, stream));
  else
    CUDA_CALL(cu().cuMemcpy2D_v2(&copy));
}
