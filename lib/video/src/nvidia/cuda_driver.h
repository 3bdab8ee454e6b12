// The CUDA driver functions that the encoder calls, resolved at run time
// from "libcuda.so.1" so that the library loads on machines without a GPU.
// A function that cannot be resolved (no driver, or an older one) reports
// CUDA_ERROR_NOT_INITIALIZED like an uninitialised driver would.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

namespace velto::remote {

// Driver entry points that the declaration header does not cover, with the
// driver API's documented signatures.
using tcuDriverGetVersion = CUresult CUDAAPI(int* driverVersion);
using tcuCtxGetApiVersion = CUresult CUDAAPI(CUcontext ctx, unsigned int* version);
using tcuMemAllocHost_v2 = CUresult CUDAAPI(void** pp, size_t bytesize);
using tcuMemFreeHost = CUresult CUDAAPI(void* p);
using tcuEventElapsedTime = CUresult CUDAAPI(float* milliseconds, CUevent start, CUevent end);

inline constexpr CUresult kCudaErrorNotInitialized = static_cast<CUresult>(3);

struct CudaDriver {
  tcuInit* cuInit;
  tcuDriverGetVersion* cuDriverGetVersion;
  tcuDeviceGetCount* cuDeviceGetCount;
  tcuDeviceGet* cuDeviceGet;
  tcuDeviceGetUuid* cuDeviceGetUuid;
  tcuDeviceGetName* cuDeviceGetName;
  tcuCtxCreate_v2* cuCtxCreate_v2;
  tcuCtxGetApiVersion* cuCtxGetApiVersion;
  tcuCtxPushCurrent_v2* cuCtxPushCurrent_v2;
  tcuCtxPopCurrent_v2* cuCtxPopCurrent_v2;
  tcuCtxDestroy_v2* cuCtxDestroy_v2;
  tcuImportExternalMemory* cuImportExternalMemory;
  tcuExternalMemoryGetMappedBuffer* cuExternalMemoryGetMappedBuffer;
  tcuDestroyExternalMemory* cuDestroyExternalMemory;
  tcuImportExternalSemaphore* cuImportExternalSemaphore;
  tcuDestroyExternalSemaphore* cuDestroyExternalSemaphore;
  tcuWaitExternalSemaphoresAsync* cuWaitExternalSemaphoresAsync;
  tcuSignalExternalSemaphoresAsync* cuSignalExternalSemaphoresAsync;
  tcuEventCreate* cuEventCreate;
  tcuEventRecord* cuEventRecord;
  tcuEventSynchronize* cuEventSynchronize;
  tcuEventElapsedTime* cuEventElapsedTime;
  tcuEventDestroy_v2* cuEventDestroy_v2;
  tcuMemAllocPitch_v2* cuMemAllocPitch_v2;
  tcuMemAllocHost_v2* cuMemAllocHost_v2;
  tcuMemFreeHost* cuMemFreeHost;
  tcuMemFree_v2* cuMemFree_v2;
  tcuMemcpy2D_v2* cuMemcpy2D_v2;
  tcuMemcpy2DAsync_v2* cuMemcpy2DAsync_v2;
  tcuStreamQuery* cuStreamQuery;
  tcuGetErrorName* cuGetErrorName;
};

// The process-wide table, loaded on first use (thread-safe). Never null
// entries: unresolved ones point at a stand-in that fails.
const CudaDriver& cudaDriver();

// The driver's name for `result` ("CUDA_ERROR_INVALID_VALUE"), or
// "CUDA_ERROR_UNKNOWN" when the driver cannot name it.
const char* cudaErrorName(CUresult result);

}  // namespace velto::remote
