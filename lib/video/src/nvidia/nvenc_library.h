// Access to the NVENC runtime "libnvidia-encode.so.1", opened on first use
// and kept for the life of the process.
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

namespace velto::remote {

// Fills `functions` with the runtime's entry points for API 11.1. Throws
// NVENCException: NV_ENC_ERR_NO_ENCODE_DEVICE when the runtime is missing
// or incomplete, NV_ENC_ERR_INVALID_VERSION when it is older than 11.1, or
// the status of a failed call.
void loadNvencFunctions(NV_ENCODE_API_FUNCTION_LIST& functions);

}  // namespace velto::remote
