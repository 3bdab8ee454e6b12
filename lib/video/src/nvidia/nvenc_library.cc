/*
 * Opens the NVENC runtime once per process and fills a caller's function table from it. Each call
 * checks in order that the library and its two exported symbols were found, that the driver is new
 * enough, and that the filled table is complete. The first check that fails throws.
 */
#include "nvidia/nvenc_library.h"

#include <dlfcn.h>

#include "log.h"
#include "nvidia/nvenc_exception.h"

namespace velto::remote {
namespace {

using GetMaxSupportedVersionFn = NVENCSTATUS NVENCAPI(uint32_t*);
using CreateInstanceFn = NVENCSTATUS NVENCAPI(NV_ENCODE_API_FUNCTION_LIST*);

struct NvencLibrary {
  GetMaxSupportedVersionFn* getMaxSupportedVersion = nullptr;
  CreateInstanceFn* createInstance = nullptr;
};

NvencLibrary open() {
  NvencLibrary library;
  // The handle is never closed, because the function pointers taken from it must stay valid for
  // the life of the process.
  void* handle = dlopen("libnvidia-encode.so.1", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    _stub_log(kTagVideo, kLogDebug, "NVENC runtime not loaded: %s", dlerror());
    return library;
  }
  library.getMaxSupportedVersion =
      reinterpret_cast<GetMaxSupportedVersionFn*>(dlsym(handle, "NvEncodeAPIGetMaxSupportedVersion"));
  library.createInstance = reinterpret_cast<CreateInstanceFn*>(dlsym(handle, "NvEncodeAPICreateInstance"));
  return library;
}

// The entries the kit calls; a runtime that leaves one out is unusable.
bool complete(const NV_ENCODE_API_FUNCTION_LIST& f) {
  return f.nvEncOpenEncodeSessionEx && f.nvEncGetEncodePresetConfigEx && f.nvEncInitializeEncoder &&
         f.nvEncCreateBitstreamBuffer && f.nvEncDestroyBitstreamBuffer && f.nvEncEncodePicture &&
         f.nvEncLockBitstream && f.nvEncUnlockBitstream && f.nvEncMapInputResource && f.nvEncUnmapInputResource &&
         f.nvEncDestroyEncoder && f.nvEncRegisterResource && f.nvEncUnregisterResource && f.nvEncReconfigureEncoder;
}

}  // namespace

void loadNvencFunctions(NV_ENCODE_API_FUNCTION_LIST& functions) {
  // Initialised once, even with concurrent callers. A failed open is remembered too, so installing
  // the driver later needs a process restart.
  static const NvencLibrary library = open();
  if (library.getMaxSupportedVersion == nullptr || library.createInstance == nullptr)
    NVENC_THROW_ERROR("NVENC library file is not found. Please ensure NV driver is installed",
                      NV_ENC_ERR_NO_ENCODE_DEVICE);

  uint32_t maxVersion = 0;
  NVENC_API_CALL(library.getMaxSupportedVersion(&maxVersion));
  // Major version above the low four bits, minor version in them: 11.1 gives 11 * 16 + 1 = 177, so
  // a plain comparison orders versions.
  const uint32_t version = (NVENCAPI_MAJOR_VERSION << 4) | NVENCAPI_MINOR_VERSION;
  if (version > maxVersion)
    NVENC_THROW_ERROR("Current Driver Version does not support this NvEncodeAPI version, please upgrade driver",
                      NV_ENC_ERR_INVALID_VERSION);

  // The caller's table is untouched until here; a later failure leaves it overwritten.
  functions = NV_ENCODE_API_FUNCTION_LIST{};
  functions.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  NVENC_API_CALL(library.createInstance(&functions));
  if (!complete(functions))
    NVENC_THROW_ERROR("NVENC runtime does not provide every entry point", NV_ENC_ERR_NO_ENCODE_DEVICE);
}

}  // namespace velto::remote
