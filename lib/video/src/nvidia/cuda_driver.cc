/*
 * Builds a table of CUDA driver functions in which each entry can be called even without a driver.
 * The first cudaDriver() call runs load(), which opens the library and lets resolve() look up each
 * name. A name that is not found gets a stub that returns an error code.
 */
#include "nvidia/cuda_driver.h"

#include <dlfcn.h>

#include "log.h"

namespace velto::remote {
namespace {

// What a call resolves to when the driver does not provide it.
template <typename F>
struct Unavailable;

// Takes the argument list apart, so that each slot gets a stub with exactly its own signature and
// calling convention.
template <typename... Args>
struct Unavailable<CUresult CUDAAPI(Args...)> {
  static CUresult CUDAAPI call(Args...) { return kCudaErrorNotInitialized; }
};

// Without a driver, the loader's own error code still has a name.
CUresult CUDAAPI unavailableErrorName(CUresult error, const char** name) {
  // Any other code leaves `*name` untouched, and cudaErrorName() then uses its fallback text.
  if (error != kCudaErrorNotInitialized || name == nullptr) return static_cast<CUresult>(1);
  *name = "CUDA_ERROR_NOT_INITIALIZED";
  return CUDA_SUCCESS;
}

template <typename F>
void resolve(void* library, const char* symbol, F*& slot) {
  // The null check matters: on glibc a null handle is RTLD_DEFAULT, and dlsym would search the
  // whole process.
  void* address = library != nullptr ? dlsym(library, symbol) : nullptr;
  slot = address != nullptr ? reinterpret_cast<F*>(address) : &Unavailable<F>::call;
}

CudaDriver load() {
  // Kept open for the life of the process: contexts and imports may outlive
  // any single encoder.
  void* library = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) _stub_log(kTagVideo, kLogDebug, "CUDA driver not loaded: %s", dlerror());

  CudaDriver driver{};
// One token gives both the symbol string and the struct member, so the two cannot drift apart.
#define VELTO_CUDA_RESOLVE(name) resolve(library, #name, driver.name)
  VELTO_CUDA_RESOLVE(cuInit);
  VELTO_CUDA_RESOLVE(cuDriverGetVersion);
  VELTO_CUDA_RESOLVE(cuDeviceGetCount);
  VELTO_CUDA_RESOLVE(cuDeviceGet);
  VELTO_CUDA_RESOLVE(cuDeviceGetUuid);
  VELTO_CUDA_RESOLVE(cuDeviceGetName);
  VELTO_CUDA_RESOLVE(cuCtxCreate_v2);
  VELTO_CUDA_RESOLVE(cuCtxGetApiVersion);
  VELTO_CUDA_RESOLVE(cuCtxPushCurrent_v2);
  VELTO_CUDA_RESOLVE(cuCtxPopCurrent_v2);
  VELTO_CUDA_RESOLVE(cuCtxDestroy_v2);
  VELTO_CUDA_RESOLVE(cuImportExternalMemory);
  VELTO_CUDA_RESOLVE(cuExternalMemoryGetMappedBuffer);
  VELTO_CUDA_RESOLVE(cuDestroyExternalMemory);
  VELTO_CUDA_RESOLVE(cuImportExternalSemaphore);
  VELTO_CUDA_RESOLVE(cuDestroyExternalSemaphore);
  VELTO_CUDA_RESOLVE(cuWaitExternalSemaphoresAsync);
  VELTO_CUDA_RESOLVE(cuSignalExternalSemaphoresAsync);
  VELTO_CUDA_RESOLVE(cuEventCreate);
  VELTO_CUDA_RESOLVE(cuEventRecord);
  VELTO_CUDA_RESOLVE(cuEventSynchronize);
  VELTO_CUDA_RESOLVE(cuEventElapsedTime);
  VELTO_CUDA_RESOLVE(cuEventDestroy_v2);
  VELTO_CUDA_RESOLVE(cuMemAllocPitch_v2);
  VELTO_CUDA_RESOLVE(cuMemAllocHost_v2);
  VELTO_CUDA_RESOLVE(cuMemFreeHost);
  VELTO_CUDA_RESOLVE(cuMemFree_v2);
  VELTO_CUDA_RESOLVE(cuMemcpy2D_v2);
  VELTO_CUDA_RESOLVE(cuMemcpy2DAsync_v2);
  VELTO_CUDA_RESOLVE(cuStreamQuery);
  VELTO_CUDA_RESOLVE(cuGetErrorName);
#undef VELTO_CUDA_RESOLVE
  // The general stub would not write a name. This must follow the resolving above, which would
  // otherwise overwrite it.
  if (library == nullptr || dlsym(library, "cuGetErrorName") == nullptr) driver.cuGetErrorName = &unavailableErrorName;
  return driver;
}

}  // namespace

const CudaDriver& cudaDriver() {
  // A failed load is kept as well; it is not tried again in this process.
  static const CudaDriver driver = load();
  return driver;
}

const char* cudaErrorName(CUresult result) {
  const char* name = nullptr;
  if (cudaDriver().cuGetErrorName(result, &name) == CUDA_SUCCESS && name != nullptr) return name;
  return "CUDA_ERROR_UNKNOWN";
}

}  // namespace velto::remote
