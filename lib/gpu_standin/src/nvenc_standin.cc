// The stand-in NVENC runtime: the encode-session functions of the NVENC API
// function list, on CUDA device memory of the stand-in CUDA driver. Each
// picture is "encoded" on its context's default stream, after every earlier
// operation of that stream (the render-done wait among them), into the
// bitstream described in standin_bitstream.h.
//
// Only what a CUDA client of API 11.1 needs is emulated: CUDA device-pointer
// inputs in 4-byte packed formats, synchronous mode, no B-frames, no
// lookahead. Other function-list entries return NV_ENC_ERR_UNIMPLEMENTED.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ffnvcodec/nvEncodeAPI.h>

#include "gpu_state.h"
#include "standin_bitstream.h"

namespace {

using velto::standin::EncodedPicture;
using velto::standin::EncoderSessionInfo;
using velto::standin::LiveObjects;
using velto::standin::internal::countLive;
using velto::standin::internal::DeviceView;
using velto::standin::internal::injected;
using velto::standin::internal::Stream;

// Comparing raw bytes is sound because GUID is 16 bytes of integer fields without padding.
bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Gives 1 for H.264, 2 for HEVC and 0 for anything else. Callers treat 0 as an unsupported codec,
// and the other code in this file reads "not 1" as HEVC, so they must test for 0 first.
uint32_t codecOf(const GUID& guid) {
  if (sameGuid(guid, NV_ENC_CODEC_H264_GUID)) return 1;
  if (sameGuid(guid, NV_ENC_CODEC_HEVC_GUID)) return 2;
  return 0;
}

// Maps P1 to P7 onto 1 to 7; any other preset GUID gives 0, which callers reject.
int presetLevel(const GUID& guid) {
  const GUID* presets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                           &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                           &NV_ENC_PRESET_P7_GUID};
  for (int i = 0; i < 7; ++i) {
    if (sameGuid(guid, *presets[i])) return i + 1;
  }
  return 0;
}

bool validTuning(NV_ENC_TUNING_INFO tuning) {
  return tuning > NV_ENC_TUNING_INFO_UNDEFINED && tuning < NV_ENC_TUNING_INFO_COUNT;
}

// These formats take 4 bytes per pixel, which the pitch check in registerResource and the row size
// in encodePicture depend on. Keep the set equal to kInputFormats, which is what clients are told.
bool supportedFormat(NV_ENC_BUFFER_FORMAT format) {
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_ARGB:
    case NV_ENC_BUFFER_FORMAT_ABGR:
    case NV_ENC_BUFFER_FORMAT_AYUV:
    case NV_ENC_BUFFER_FORMAT_ARGB10:
    case NV_ENC_BUFFER_FORMAT_ABGR10: return true;
    default: return false;
  }
}

// The configuration a preset and tuning give (the stand-in's own defaults).
void presetConfig(uint32_t codec, int preset, NV_ENC_TUNING_INFO tuning, NV_ENC_CONFIG& config) {
  // The version survives the wipe because the caller has already set or checked it; everything
  // else in the structure starts from zero.
  const uint32_t version = config.version;
  std::memset(&config, 0, sizeof(config));
  config.version = version;
  const bool lowLatency = tuning == NV_ENC_TUNING_INFO_LOW_LATENCY || tuning == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
  config.profileGUID = codec == 1 ? NV_ENC_H264_PROFILE_HIGH_GUID : NV_ENC_HEVC_PROFILE_MAIN_GUID;
  config.gopLength = velto::standin::kPresetGopLength;
  // Tunings other than low latency and lossless get 3, which means B-frames. checkParams() refuses
  // values above 1, so a client that takes the high-quality defaults has to lower frameIntervalP
  // to 1 before it initialises.
  config.frameIntervalP = lowLatency || tuning == NV_ENC_TUNING_INFO_LOSSLESS ? 1 : 3;
  config.frameFieldMode = NV_ENC_PARAMS_FRAME_FIELD_MODE_FRAME;
  config.mvPrecision = NV_ENC_MV_PRECISION_QUARTER_PEL;
  NV_ENC_RC_PARAMS& rc = config.rcParams;
  rc.version = NV_ENC_RC_PARAMS_VER;
  // Lossless runs at constant QP, both low-latency tunings at constant bit rate, and the rest at
  // variable bit rate.
  rc.rateControlMode = tuning == NV_ENC_TUNING_INFO_LOSSLESS ? NV_ENC_PARAMS_RC_CONSTQP
                       : lowLatency                          ? NV_ENC_PARAMS_RC_CBR
                                                             : NV_ENC_PARAMS_RC_VBR;
  rc.lowDelayKeyFrameScale = tuning == NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY ? 1 : 2;
  rc.multiPass = preset >= 3 ? NV_ENC_TWO_PASS_QUARTER_RESOLUTION : NV_ENC_MULTI_PASS_DISABLED;
  // encodeCodecConfig is a union, so just the member of the chosen codec may be filled. idrPeriod
  // is set to the same length as gopLength, which makes each GOP start with an IDR picture.
  if (codec == 1) {
    config.encodeCodecConfig.h264Config.chromaFormatIDC = 1;
    config.encodeCodecConfig.h264Config.level = NV_ENC_LEVEL_AUTOSELECT;
    config.encodeCodecConfig.h264Config.idrPeriod = velto::standin::kPresetGopLength;
  } else {
    config.encodeCodecConfig.hevcConfig.chromaFormatIDC = 1;
    config.encodeCodecConfig.hevcConfig.level = NV_ENC_LEVEL_AUTOSELECT;
    config.encodeCodecConfig.hevcConfig.idrPeriod = velto::standin::kPresetGopLength;
  }
}

// A registered input image. It holds the bare device address and no reference to the memory behind
// it: the address is resolved again when an encode runs, so registering does not keep the
// allocation alive.
struct Resource {
  CUdeviceptr pointer = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;
  NV_ENC_BUFFER_FORMAT format = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  void* mapped = nullptr;  // the mapped-input handle while mapped
  uint64_t lastEncode = 0;  // stream ticket of the last encode that reads it
};

struct BitstreamBuffer {
  // encodePicture moves a buffer to kPending, lockBitstream to kLocked and unlockBitstream back to
  // kIdle. A failed encode goes from kPending straight to kIdle when the client tries to lock it.
  enum class State { kIdle, kPending, kLocked };
  std::mutex mutex;  // guards the fields below; taken after Session::mutex, never before
  State state = State::kIdle;
  uint64_t ticket = 0;
  std::weak_ptr<Stream> stream;  // weak: the queued encode holds the buffer
  // Written by the queued encode together with `output`, so both are meaningful once `ticket` has
  // completed without a stream error.
  NVENCSTATUS status = NV_ENC_SUCCESS;
  std::vector<uint8_t> output;
  NV_ENC_PIC_TYPE pictureType = NV_ENC_PIC_TYPE_P;
  uint32_t frameIdx = 0;
  uint64_t timeStamp = 0;
  uint64_t duration = 0;
  std::unique_ptr<uint8_t[]> locked;  // what the client reads between lock and unlock
  size_t lockedSize = 0;
};

// State of one encode session. It is shared: a call in progress holds a reference, so
// destroyEncoder can drop the handle from the registry while another thread is still inside a
// call.
struct Session {
  uint64_t record = 0;
  CUcontext context = nullptr;
  bool refused = false;  // opened beyond the session limit: only destroyable
  std::mutex mutex;  // guards every field below
  bool initialized = false;
  NV_ENC_INITIALIZE_PARAMS params{};
  NV_ENC_CONFIG config{};
  bool dynamicResolution = false;
  bool idrNext = true;  // the first picture is an IDR picture
  uint64_t pictures = 0;
  // Pictures since the last IDR picture, that one included; it is 1 right after an IDR.
  uint64_t sinceIdr = 0;
  std::map<void*, Resource> resources;
  // Mirrors Resource::mapped in the other direction; mapping and unmapping must change both
  // together.
  std::map<void*, void*> mapped;  // mapped-input handle -> registered handle
  std::map<void*, std::shared_ptr<BitstreamBuffer>> buffers;
  uint64_t lastEncode = 0;  // stream ticket of the session's last encode
  std::string lastError;

  // Keeps the text for getLastErrorString() and passes the status through, so that callers can
  // fail in one statement. The caller must hold `mutex`, as lastError is guarded by it. Errors
  // returned without this call leave the earlier text in place.
  NVENCSTATUS fail(NVENCSTATUS status, const char* why) {
    lastError = why;
    return status;
  }
};

// The registry of open sessions by handle. Its counter also numbers the handles of buffers,
// resources and mappings.
struct Sessions {
  std::mutex mutex;  // guards the fields below
  uint64_t nextHandle = 1;
  std::map<void*, std::shared_ptr<Session>> byHandle;

  // Builds an opaque value, not an address: tag 0xe5 with counter 1 gives 0xe50000000010. The
  // counter is shared by all kinds of handle and does not go back, so a stale handle fails its
  // lookup instead of hitting a newer object. The caller must hold `mutex`.
  void* newHandle(uintptr_t tag) { return reinterpret_cast<void*>(tag << 40 | nextHandle++ << 4); }
};

Sessions& sessions() {
  static Sessions* instance = new Sessions;  // leaked, like the CUDA registry
  return *instance;
}

// Called with a session's mutex held, so the lock order is session before registry. Code that
// holds the registry's mutex must therefore not lock a session, or two threads could deadlock.
void* newHandle(uintptr_t tag) {
  Sessions& s = sessions();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.newHandle(tag);
}

// Returns a counted reference, or null for an unknown handle. The registry's mutex is released on
// return, so a long call on one session does not block the others.
std::shared_ptr<Session> findSession(void* encoder) {
  Sessions& s = sessions();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.byHandle.find(encoder);
  return it == s.byHandle.end() ? nullptr : it->second;
}

// Publishes the effective parameters to the session's record; the caller holds the session's
// mutex. The config pointer is cleared because the record can outlive the session it points into,
// and the configuration is stored beside it by value.
void recordParams(Session& session) {
  NV_ENC_INITIALIZE_PARAMS params = session.params;
  params.encodeConfig = nullptr;
  const NV_ENC_CONFIG config = session.config;
  velto::standin::internal::updateSessionRecord(session.record, [&](EncoderSessionInfo& info) {
    info.initialized = true;
    info.initializeParams = params;
    info.config = config;
  });
}

// Checks what initialisation and reconfiguration have in common; fills the
// effective configuration.
NVENCSTATUS checkParams(Session& session, const NV_ENC_INITIALIZE_PARAMS& params, const NV_ENC_CONFIG* current,
                        NV_ENC_CONFIG& config) {
  // Structure versions come first: with a different version the layout could differ too, and the
  // fields read below would mean nothing.
  if (params.version != NV_ENC_INITIALIZE_PARAMS_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_INITIALIZE_PARAMS version mismatch");
  }
  if (params.encodeConfig && params.encodeConfig->version != NV_ENC_CONFIG_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_CONFIG version mismatch");
  }
  const uint32_t codec = codecOf(params.encodeGUID);
  if (codec == 0) return session.fail(NV_ENC_ERR_INVALID_PARAM, "unsupported encode GUID");
  const int preset = presetLevel(params.presetGUID);
  if (preset == 0) return session.fail(NV_ENC_ERR_INVALID_PARAM, "unsupported preset GUID");
  if (!validTuning(params.tuningInfo)) return session.fail(NV_ENC_ERR_INVALID_PARAM, "invalid tuning info");
  if (params.enableEncodeAsync) return session.fail(NV_ENC_ERR_UNSUPPORTED_PARAM, "asynchronous mode is not supported");
  if (params.enableMEOnlyMode || params.enableOutputInVidmem) {
    return session.fail(NV_ENC_ERR_UNSUPPORTED_PARAM, "unsupported encode mode");
  }
  if (params.encodeWidth == 0 || params.encodeHeight == 0) return session.fail(NV_ENC_ERR_INVALID_PARAM, "no encode size");
  if (params.frameRateNum == 0 || params.frameRateDen == 0) return session.fail(NV_ENC_ERR_INVALID_PARAM, "no frame rate");
  uint32_t capWidth, capHeight;
  velto::standin::internal::maxEncodeSize(capWidth, capHeight);
  // A maximum encode size of 0 means that the client gave none, and it passes here.
  if (params.encodeWidth > capWidth || params.encodeHeight > capHeight || params.maxEncodeWidth > capWidth ||
      params.maxEncodeHeight > capHeight) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "encode size exceeds the device's maximum");
  }
  // The client's own configuration wins. Without one, a reconfiguration that keeps the preset
  // carries on with the current configuration, and otherwise the preset's defaults apply. The
  // checks below run on whichever was chosen, defaults included.
  if (params.encodeConfig) {
    config = *params.encodeConfig;
  } else if (current) {
    config = *current;
  } else {
    config.version = NV_ENC_CONFIG_VER;
    presetConfig(codec, preset, params.tuningInfo, config);
  }
  // 4:2:0 (chromaFormatIDC 1, or 0 for the default) subsamples chroma 2 x 2:
  // such a stream cannot carry an odd width or height.
  const uint32_t chroma = codec == 1 ? config.encodeCodecConfig.h264Config.chromaFormatIDC
                                     : config.encodeCodecConfig.hevcConfig.chromaFormatIDC;
  // The OR has its lowest bit set if either size is odd: 1921 x 1080 is refused, 1920 x 1080
  // passes. A chromaFormatIDC of 3 is 4:4:4, which has full-size chroma and may be odd.
  if (chroma != 3 && ((params.encodeWidth | params.encodeHeight) & 1u) != 0) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "odd encode size in a 4:2:0 stream");
  }
  if (config.frameIntervalP < 0) return session.fail(NV_ENC_ERR_INVALID_PARAM, "invalid frameIntervalP");
  // Pictures are encoded one by one in submission order, which leaves no room for B-frames or
  // lookahead: both would need pictures to be held back.
  if (config.frameIntervalP > 1) return session.fail(NV_ENC_ERR_UNSUPPORTED_PARAM, "B-frames are not supported");
  if (config.rcParams.enableLookahead) return session.fail(NV_ENC_ERR_UNSUPPORTED_PARAM, "lookahead is not supported");
  return NV_ENC_SUCCESS;
}

// An idrPeriod of 0 falls back to the GOP length: 0 with a gopLength of 60 gives 60. The result
// may still be 0 or infinite, and encodePicture handles both.
uint32_t idrPeriod(uint32_t codec, const NV_ENC_CONFIG& config) {
  const uint32_t period =
      codec == 1 ? config.encodeCodecConfig.h264Config.idrPeriod : config.encodeCodecConfig.hevcConfig.idrPeriod;
  return period ? period : config.gopLength;
}

// Stands first in an entry point, before arguments are checked or state changes, so an injected
// failure leaves nothing half done. A call that would have failed anyway still uses up one count
// of the rule.
#define STANDIN_INJECT(name) \
  if (int injectedResult = injected(name)) return static_cast<NVENCSTATUS>(injectedResult)

// Looks up the session and keeps it alive through sessionRef until the entry point returns. A
// session refused at opening is turned away here; destroyEncoder does its own lookup and so still
// accepts it. The session's mutex is not taken: each function locks it where it needs to.
#define SESSION_OR_FAIL(encoder)                                                    \
  std::shared_ptr<Session> sessionRef = findSession(encoder);                       \
  if (!sessionRef || sessionRef->refused) return NV_ENC_ERR_INVALID_ENCODERDEVICE; \
  Session& session = *sessionRef

NVENCSTATUS NVENCAPI openEncodeSessionEx(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  STANDIN_INJECT("nvEncOpenEncodeSessionEx");
  if (!params || !encoder) return NV_ENC_ERR_INVALID_PTR;
  *encoder = nullptr;
  if (params->version != NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER) return NV_ENC_ERR_INVALID_VERSION;
  // The major version sits in the low 24 bits and the minor in the top 8. API 11.1 arrives as
  // 0x0100000b and becomes 11 << 4 | 1 = 177, which the default maximum of 177 admits; 12.0
  // becomes 192 and is refused.
  const uint32_t major = params->apiVersion & 0xffffff;
  const uint32_t minor = params->apiVersion >> 24;
  if ((major << 4 | minor) > velto::standin::internal::maxNvencApiVersion()) return NV_ENC_ERR_INVALID_VERSION;
  if (params->deviceType != NV_ENC_DEVICE_TYPE_CUDA) return NV_ENC_ERR_UNSUPPORTED_DEVICE;
  if (!params->device) return NV_ENC_ERR_INVALID_PTR;
  auto context = static_cast<CUcontext>(params->device);
  // A null stream means that the handle is not a live context. The reference is dropped again at
  // once: a session stores the context and asks for its stream when needed.
  if (!velto::standin::internal::streamOf(context)) return NV_ENC_ERR_INVALID_DEVICE;
  auto session = std::make_shared<Session>();
  session->context = context;
  // Opened before the limit is checked, so a refused attempt also shows up in encoderSessions().
  session->record = velto::standin::internal::openSessionRecord();
  Sessions& s = sessions();
  // Held from the count to the insertion, so that two threads opening at the same time cannot both
  // take the last free place.
  std::lock_guard<std::mutex> lock(s.mutex);
  const int limit = velto::standin::internal::sessionLimit();
  // Refused sessions do not use up a place. With a limit of 2 and two sessions open, a third is
  // refused however many refused handles are still around.
  const auto open = std::count_if(s.byHandle.begin(), s.byHandle.end(), [](const auto& e) { return !e.second->refused; });
  session->refused = limit >= 0 && open >= limit;
  const bool refused = session->refused;
  *encoder = s.newHandle(0xe5);
  // A refused session is registered and counted as live as well: the client gets a handle along
  // with the error and has to destroy it, or it shows up as a leak.
  s.byHandle.emplace(*encoder, std::move(session));
  countLive(&LiveObjects::encoderSessions, 1);
  return refused ? NV_ENC_ERR_OUT_OF_MEMORY : NV_ENC_SUCCESS;
}

// The count must match the array in getEncodeGUIDs.
NVENCSTATUS NVENCAPI getEncodeGUIDCount(void* encoder, uint32_t* count) {
  STANDIN_INJECT("nvEncGetEncodeGUIDCount");
  SESSION_OR_FAIL(encoder);
  (void)session;
  if (!count) return NV_ENC_ERR_INVALID_PTR;
  *count = 2;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getEncodeGUIDs(void* encoder, GUID* guids, uint32_t size, uint32_t* count) {
  STANDIN_INJECT("nvEncGetEncodeGUIDs");
  SESSION_OR_FAIL(encoder);
  (void)session;
  if (!guids || !count) return NV_ENC_ERR_INVALID_PTR;
  const GUID all[] = {NV_ENC_CODEC_H264_GUID, NV_ENC_CODEC_HEVC_GUID};
  *count = 0;
  // Writes at most `size` entries and reports how many were written: a size of 1 yields H.264
  // alone and a count of 1.
  for (const GUID& guid : all) {
    if (*count < size) guids[(*count)++] = guid;
  }
  return NV_ENC_SUCCESS;
}

// The formats reported to clients, the same for both codecs. registerResource checks against
// supportedFormat(), so a format added here has to be added there too.
const NV_ENC_BUFFER_FORMAT kInputFormats[] = {NV_ENC_BUFFER_FORMAT_ARGB, NV_ENC_BUFFER_FORMAT_ABGR,
                                              NV_ENC_BUFFER_FORMAT_AYUV, NV_ENC_BUFFER_FORMAT_ARGB10,
                                              NV_ENC_BUFFER_FORMAT_ABGR10};

NVENCSTATUS NVENCAPI getInputFormatCount(void* encoder, GUID codec, uint32_t* count) {
  STANDIN_INJECT("nvEncGetInputFormatCount");
  SESSION_OR_FAIL(encoder);
  (void)session;
  if (!count) return NV_ENC_ERR_INVALID_PTR;
  if (codecOf(codec) == 0) return NV_ENC_ERR_INVALID_PARAM;
  *count = sizeof(kInputFormats) / sizeof(kInputFormats[0]);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getInputFormats(void* encoder, GUID codec, NV_ENC_BUFFER_FORMAT* formats, uint32_t size,
                                     uint32_t* count) {
  STANDIN_INJECT("nvEncGetInputFormats");
  SESSION_OR_FAIL(encoder);
  (void)session;
  if (!formats || !count) return NV_ENC_ERR_INVALID_PTR;
  if (codecOf(codec) == 0) return NV_ENC_ERR_INVALID_PARAM;
  *count = 0;
  // Truncates to the client's array in the same way as getEncodeGUIDs, and `count` again tells the
  // entries written.
  for (NV_ENC_BUFFER_FORMAT format : kInputFormats) {
    if (*count < size) formats[(*count)++] = format;
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getEncodeCaps(void* encoder, GUID codec, NV_ENC_CAPS_PARAM* caps, int* value) {
  STANDIN_INJECT("nvEncGetEncodeCaps");
  SESSION_OR_FAIL(encoder);
  (void)session;
  if (!caps || !value) return NV_ENC_ERR_INVALID_PTR;
  if (caps->version != NV_ENC_CAPS_PARAM_VER) return NV_ENC_ERR_INVALID_VERSION;
  if (codecOf(codec) == 0) return NV_ENC_ERR_INVALID_PARAM;
  uint32_t width, height;
  // Read at the time of the query, so a limit changed through setMaxEncodeSize() also shows in
  // sessions that are already open.
  velto::standin::internal::maxEncodeSize(width, height);
  switch (caps->capsToQuery) {
    case NV_ENC_CAPS_WIDTH_MAX: *value = static_cast<int>(width); break;
    case NV_ENC_CAPS_HEIGHT_MAX: *value = static_cast<int>(height); break;
    case NV_ENC_CAPS_SUPPORT_DYN_RES_CHANGE:
    case NV_ENC_CAPS_SUPPORT_DYN_BITRATE_CHANGE:
    case NV_ENC_CAPS_SUPPORT_DYN_RCMODE_CHANGE: *value = 1; break;
    // A capability that is not listed reads as 0, meaning unsupported, and is not an error, so
    // clients may probe freely.
    default: *value = 0; break;
  }
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI getEncodePresetConfigEx(void* encoder, GUID codec, GUID preset, NV_ENC_TUNING_INFO tuning,
                                             NV_ENC_PRESET_CONFIG* out) {
  STANDIN_INJECT("nvEncGetEncodePresetConfigEx");
  SESSION_OR_FAIL(encoder);
  // Needed here just for fail(): nothing else of the session is read, and the call works before
  // initialisation, which is when clients need the defaults.
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!out) return session.fail(NV_ENC_ERR_INVALID_PTR, "no preset config");
  // The client has to set both versions, the outer structure's and that of the configuration
  // inside it.
  if (out->version != NV_ENC_PRESET_CONFIG_VER || out->presetCfg.version != NV_ENC_CONFIG_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_PRESET_CONFIG version mismatch");
  }
  const uint32_t codecId = codecOf(codec);
  const int level = presetLevel(preset);
  if (codecId == 0 || level == 0 || !validTuning(tuning)) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "unsupported codec, preset or tuning");
  }
  presetConfig(codecId, level, tuning, out->presetCfg);
  return NV_ENC_SUCCESS;
}

// Checks everything on a local configuration before it touches the session, so after a failure the
// session is still uninitialised and the client can try again with other parameters.
NVENCSTATUS NVENCAPI initializeEncoder(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  STANDIN_INJECT("nvEncInitializeEncoder");
  SESSION_OR_FAIL(encoder);
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!params) return session.fail(NV_ENC_ERR_INVALID_PTR, "no initialize params");
  if (session.initialized) return session.fail(NV_ENC_ERR_INVALID_CALL, "encoder already initialized");
  NV_ENC_CONFIG config{};
  if (NVENCSTATUS rc = checkParams(session, *params, nullptr, config)) return rc;
  // Applies when a maximum was given: it has to cover the initial size in both directions.
  if (params->maxEncodeWidth && (params->maxEncodeWidth < params->encodeWidth ||
                                 params->maxEncodeHeight < params->encodeHeight)) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "encode size exceeds the maximum encode size");
  }
  session.params = *params;
  session.config = config;
  // The copied structure still points at the client's configuration, which need not outlive this
  // call, so the pointer is moved to the session's own copy.
  session.params.encodeConfig = &session.config;
  // A maximum size given here is what allows later resolution changes. Without one the encode size
  // becomes the maximum: a session opened at 1280 x 720 stays at that size.
  session.dynamicResolution = params->maxEncodeWidth != 0 && params->maxEncodeHeight != 0;
  if (!session.dynamicResolution) {
    session.params.maxEncodeWidth = params->encodeWidth;
    session.params.maxEncodeHeight = params->encodeHeight;
  }
  // Without a display aspect ratio the encode size is used, which means square pixels.
  if (!session.params.darWidth || !session.params.darHeight) {
    session.params.darWidth = params->encodeWidth;
    session.params.darHeight = params->encodeHeight;
  }
  session.initialized = true;
  recordParams(session);
  return NV_ENC_SUCCESS;
}

// Changes a running session. All checks come before the first assignment, so a refused
// reconfiguration leaves the old settings in force.
NVENCSTATUS NVENCAPI reconfigureEncoder(void* encoder, NV_ENC_RECONFIGURE_PARAMS* reconfigure) {
  STANDIN_INJECT("nvEncReconfigureEncoder");
  SESSION_OR_FAIL(encoder);
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!reconfigure) return session.fail(NV_ENC_ERR_INVALID_PTR, "no reconfigure params");
  if (reconfigure->version != NV_ENC_RECONFIGURE_PARAMS_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_RECONFIGURE_PARAMS version mismatch");
  }
  if (!session.initialized) return session.fail(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialized");
  const NV_ENC_INITIALIZE_PARAMS& params = reconfigure->reInitEncodeParams;
  // Decides what a missing configuration means: the same preset keeps the current one, while a new
  // preset brings its own defaults.
  const bool samePreset = sameGuid(params.presetGUID, session.params.presetGUID);
  NV_ENC_CONFIG config{};
  if (NVENCSTATUS rc = checkParams(session, params, samePreset ? &session.config : nullptr, config)) return rc;
  // The codec and the choice of who decides picture types hold for the session's whole life.
  if (!sameGuid(params.encodeGUID, session.params.encodeGUID) || params.enablePTD != session.params.enablePTD) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "codec or picture-type decision changed");
  }
  // Zero stands for "unchanged"; any other value has to repeat the maximum fixed at
  // initialisation.
  if ((params.maxEncodeWidth && params.maxEncodeWidth != session.params.maxEncodeWidth) ||
      (params.maxEncodeHeight && params.maxEncodeHeight != session.params.maxEncodeHeight)) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "maximum encode size changed");
  }
  if (params.encodeWidth > session.params.maxEncodeWidth || params.encodeHeight > session.params.maxEncodeHeight) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "encode size exceeds the maximum encode size");
  }
  const bool resized =
      params.encodeWidth != session.params.encodeWidth || params.encodeHeight != session.params.encodeHeight;
  // The maximum alone does not settle this: without dynamic resolution it equals the encode size,
  // and the check above would still let a smaller size through.
  if (resized && !session.dynamicResolution) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "resolution change without a maximum encode size");
  }
  // Saved before the parameters are overwritten, because the client may have passed 0 for them.
  const uint32_t maxWidth = session.params.maxEncodeWidth;
  const uint32_t maxHeight = session.params.maxEncodeHeight;
  session.params = params;
  session.params.maxEncodeWidth = maxWidth;
  session.params.maxEncodeHeight = maxHeight;
  if (!session.params.darWidth || !session.params.darHeight) {
    session.params.darWidth = params.encodeWidth;
    session.params.darHeight = params.encodeHeight;
  }
  session.config = config;
  session.params.encodeConfig = &session.config;
  // Forcing an IDR picture counts just when the encoder decides picture types; a reset restarts
  // with one either way. It takes effect at the next encodePicture call, and pictures already
  // queued are not changed.
  if ((reconfigure->forceIDR && session.params.enablePTD) || reconfigure->resetEncoder) session.idrNext = true;
  recordParams(session);
  // Follows the checks, so refused attempts are not counted.
  velto::standin::internal::updateSessionRecord(session.record, [](EncoderSessionInfo& info) { ++info.reconfigurations; });
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI createBitstreamBuffer(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  STANDIN_INJECT("nvEncCreateBitstreamBuffer");
  SESSION_OR_FAIL(encoder);
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!params) return session.fail(NV_ENC_ERR_INVALID_PTR, "no params");
  if (params->version != NV_ENC_CREATE_BITSTREAM_BUFFER_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_CREATE_BITSTREAM_BUFFER version mismatch");
  }
  if (!session.initialized) return session.fail(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialized");
  params->bitstreamBuffer = newHandle(0xb5);
  // The buffer is shared, because a queued encode holds its own reference to it and may outlast
  // the map entry. It starts idle, so locking it before an encode fails.
  session.buffers.emplace(params->bitstreamBuffer, std::make_shared<BitstreamBuffer>());
  countLive(&LiveObjects::bitstreamBuffers, 1);
  return NV_ENC_SUCCESS;
}

// Frees the client's copy; the caller holds the buffer's mutex. It does nothing when no copy
// exists, so both destroy paths can call it without looking at the state. The state is left as it
// is, and unlockBitstream sets it itself.
void releaseLocked(BitstreamBuffer& buffer) {
  if (!buffer.locked) return;
  // Scribble over the data first, so that a client still reading it after the
  // unlock decodes garbage even where no sanitizer watches.
  std::memset(buffer.locked.get(), 0xdd, buffer.lockedSize);
  buffer.locked.reset();
  buffer.lockedSize = 0;
  countLive(&LiveObjects::lockedBitstreams, -1);
}

NVENCSTATUS NVENCAPI destroyBitstreamBuffer(void* encoder, NV_ENC_OUTPUT_PTR handle) {
  STANDIN_INJECT("nvEncDestroyBitstreamBuffer");
  SESSION_OR_FAIL(encoder);
  // Declared outside the block and before the lock below, so the mutex is released before the last
  // reference can go and destroy it.
  std::shared_ptr<BitstreamBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    auto it = session.buffers.find(handle);
    if (it == session.buffers.end()) return session.fail(NV_ENC_ERR_INVALID_PARAM, "unknown bitstream buffer");
    // Does not wait for an encode still queued into this buffer: the encode has its own reference
    // and writes into memory that nobody reads afterwards.
    buffer = std::move(it->second);
    session.buffers.erase(it);
  }
  std::lock_guard<std::mutex> lock(buffer->mutex);
  releaseLocked(*buffer);
  countLive(&LiveObjects::bitstreamBuffers, -1);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI registerResource(void* encoder, NV_ENC_REGISTER_RESOURCE* params) {
  STANDIN_INJECT("nvEncRegisterResource");
  SESSION_OR_FAIL(encoder);
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!params) return session.fail(NV_ENC_ERR_INVALID_PTR, "no params");
  if (params->version != NV_ENC_REGISTER_RESOURCE_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_REGISTER_RESOURCE version mismatch");
  }
  if (params->resourceType != NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR || params->bufferUsage != NV_ENC_INPUT_IMAGE) {
    return session.fail(NV_ENC_ERR_UNSUPPORTED_PARAM, "only CUDA device-pointer input images are supported");
  }
  if (!supportedFormat(params->bufferFormat)) {
    return session.fail(NV_ENC_ERR_UNSUPPORTED_PARAM, "only packed 4-byte formats are supported");
  }
  // Rows must hold 4 bytes per pixel and stay aligned to them: a width of 1920 needs a pitch of at
  // least 7680.
  if (params->width == 0 || params->height == 0 || params->pitch % 4 != 0 || params->pitch < 4 * params->width) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "invalid width, height or pitch");
  }
  Resource resource;
  resource.pointer = reinterpret_cast<CUdeviceptr>(params->resourceToRegister);
  resource.width = params->width;
  resource.height = params->height;
  resource.pitch = params->pitch;
  resource.format = params->bufferFormat;
  DeviceView view;
  // The last row needs its pixels but not the padding behind them: 1920 x 1080 with a pitch of
  // 8192 spans 8192 * 1079 + 7680 = 8846848 bytes. The size_t operands keep the product out of
  // 32-bit arithmetic.
  const size_t extent = size_t{params->pitch} * (params->height - 1) + size_t{4} * params->width;
  // Just a check at this point: the view is dropped on return, and the encode resolves the address
  // again when it runs.
  if (!velto::standin::internal::resolveDevice(session.context, resource.pointer, extent, view)) {
    return session.fail(NV_ENC_ERR_RESOURCE_REGISTER_FAILED, "not device memory of the session's context");
  }
  params->registeredResource = newHandle(0x4e);
  session.resources.emplace(params->registeredResource, resource);
  countLive(&LiveObjects::registeredResources, 1);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unregisterResource(void* encoder, NV_ENC_REGISTERED_PTR handle) {
  STANDIN_INJECT("nvEncUnregisterResource");
  SESSION_OR_FAIL(encoder);
  std::lock_guard<std::mutex> lock(session.mutex);
  auto it = session.resources.find(handle);
  if (it == session.resources.end()) return session.fail(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "unknown resource");
  // Erasing a mapped resource would leave its entry in session.mapped pointing at nothing. Queued
  // encodes are no obstacle, as they carry the address by value.
  if (it->second.mapped) return session.fail(NV_ENC_ERR_INVALID_CALL, "resource is still mapped");
  session.resources.erase(it);
  countLive(&LiveObjects::registeredResources, -1);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI mapInputResource(void* encoder, NV_ENC_MAP_INPUT_RESOURCE* params) {
  STANDIN_INJECT("nvEncMapInputResource");
  SESSION_OR_FAIL(encoder);
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!params) return session.fail(NV_ENC_ERR_INVALID_PTR, "no params");
  if (params->version != NV_ENC_MAP_INPUT_RESOURCE_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_MAP_INPUT_RESOURCE version mismatch");
  }
  auto it = session.resources.find(params->registeredResource);
  if (it == session.resources.end()) return session.fail(NV_ENC_ERR_RESOURCE_NOT_REGISTERED, "unknown resource");
  // A resource has one mapping at a time, since it stores a single mapped handle.
  if (it->second.mapped) return session.fail(NV_ENC_ERR_MAP_FAILED, "resource is already mapped");
  // A fresh handle for each mapping, so a handle kept from before an unmap is not accepted for the
  // next one.
  it->second.mapped = newHandle(0x3a);
  session.mapped.emplace(it->second.mapped, it->first);
  params->mappedResource = it->second.mapped;
  params->mappedBufferFmt = it->second.format;
  countLive(&LiveObjects::mappedResources, 1);
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unmapInputResource(void* encoder, NV_ENC_INPUT_PTR handle) {
  STANDIN_INJECT("nvEncUnmapInputResource");
  SESSION_OR_FAIL(encoder);
  // An encode of this input still queued reads it first; other work of the
  // stream is none of the session's business.
  uint64_t lastEncode = 0;
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    auto it = session.mapped.find(handle);
    // An unknown handle leaves the ticket at 0. Waiting for 0 returns at once, and the lookup
    // below then reports the error.
    if (it != session.mapped.end()) lastEncode = session.resources[it->second].lastEncode;
  }
  // Waits without the session's mutex, so other threads can go on using the session. With the
  // context gone there is no stream and nothing to wait for. A stream error does not stop the
  // unmapping; it reaches the client through lockBitstream.
  if (std::shared_ptr<Stream> stream = velto::standin::internal::streamOf(session.context)) stream->synchronize(lastEncode);
  std::lock_guard<std::mutex> lock(session.mutex);
  // Looked up again, because another thread may have unmapped the input during the wait and the
  // first iterator would then be invalid.
  auto it = session.mapped.find(handle);
  if (it == session.mapped.end()) return session.fail(NV_ENC_ERR_RESOURCE_NOT_MAPPED, "not a mapped input");
  session.resources[it->second].mapped = nullptr;
  session.mapped.erase(it);
  countLive(&LiveObjects::mappedResources, -1);
  return NV_ENC_SUCCESS;
}

// Checks the picture, decides its type and updates the session's counters now, in submission
// order; the pixels are read later, when the stream reaches the queued operation. The session's
// mutex is held throughout, which keeps counters and stream order in step and means that the
// operation itself must not take it.
NVENCSTATUS NVENCAPI encodePicture(void* encoder, NV_ENC_PIC_PARAMS* picture) {
  STANDIN_INJECT("nvEncEncodePicture");
  SESSION_OR_FAIL(encoder);
  std::lock_guard<std::mutex> lock(session.mutex);
  if (!picture) return session.fail(NV_ENC_ERR_INVALID_PTR, "no picture params");
  if (picture->version != NV_ENC_PIC_PARAMS_VER) {
    return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_PIC_PARAMS version mismatch");
  }
  if (!session.initialized) return session.fail(NV_ENC_ERR_ENCODER_NOT_INITIALIZED, "encoder not initialized");
  // End of stream: nothing is held back (no B-frames, no lookahead).
  if (picture->encodePicFlags & NV_ENC_PIC_FLAG_EOS) return NV_ENC_SUCCESS;
  auto mappedIt = session.mapped.find(picture->inputBuffer);
  if (mappedIt == session.mapped.end()) return session.fail(NV_ENC_ERR_RESOURCE_NOT_MAPPED, "input is not mapped");
  const Resource& input = session.resources[mappedIt->second];
  auto bufferIt = session.buffers.find(picture->outputBitstream);
  if (bufferIt == session.buffers.end()) return session.fail(NV_ENC_ERR_INVALID_PARAM, "unknown output bitstream");
  if (picture->bufferFmt != input.format) return session.fail(NV_ENC_ERR_INVALID_PARAM, "buffer format mismatch");
  if (picture->pictureStruct != NV_ENC_PIC_STRUCT_FRAME) {
    return session.fail(NV_ENC_ERR_UNSUPPORTED_PARAM, "only frame pictures are supported");
  }
  const uint32_t width = session.params.encodeWidth;
  const uint32_t height = session.params.encodeHeight;
  // The input may be larger than the encode size but not larger than the registered image. Just
  // the top-left encode-size region is read; nothing is scaled.
  if (picture->inputWidth < width || picture->inputHeight < height || picture->inputWidth > input.width ||
      picture->inputHeight > input.height) {
    return session.fail(NV_ENC_ERR_INVALID_PARAM, "input size does not cover the encode size or exceeds the input");
  }
  std::shared_ptr<Stream> stream = velto::standin::internal::streamOf(session.context);
  if (!stream) return session.fail(NV_ENC_ERR_INVALID_DEVICE, "the session's CUDA context was destroyed");
  std::shared_ptr<BitstreamBuffer> buffer = bufferIt->second;
  // A unique_lock, because it has to be released around the enqueue below.
  std::unique_lock<std::mutex> bufferLock(buffer->mutex);
  if (buffer->state == BitstreamBuffer::State::kLocked) {
    return session.fail(NV_ENC_ERR_INVALID_CALL, "output bitstream is locked");
  }
  // Encoding over output that was not fetched is allowed but loses a picture, so it is noted for
  // the test to find and the encode goes ahead.
  if (buffer->state == BitstreamBuffer::State::kPending) {
    velto::standin::internal::recordViolation("nvEncEncodePicture overwrote output that was never locked");
  }

  const uint32_t codec = codecOf(session.params.encodeGUID);
  const NV_ENC_CONFIG& config = session.config;
  const uint32_t period = idrPeriod(codec, config);
  // With a period of 3, sinceIdr reads 1, 2 and 3 before the three pictures that follow an IDR, so
  // pictures 0, 3 and 6 are IDR. A period of 0 or infinity leaves the first picture and forced
  // ones.
  bool idr = session.idrNext || (picture->encodePicFlags & NV_ENC_PIC_FLAG_FORCEIDR) ||
             (period != NVENC_INFINITE_GOPLENGTH && period > 0 && session.sinceIdr >= period);
  // When the client decides picture types, its request adds to the reasons above; it cannot turn a
  // due IDR into a P picture.
  if (!session.params.enablePTD) idr = idr || picture->pictureType == NV_ENC_PIC_TYPE_IDR;
  const bool disableSets = codec == 1 ? config.encodeCodecConfig.h264Config.disableSPSPPS
                                      : config.encodeCodecConfig.hevcConfig.disableSPSPPS;
  const bool repeatSets = codec == 1 ? config.encodeCodecConfig.h264Config.repeatSPSPPS
                                     : config.encodeCodecConfig.hevcConfig.repeatSPSPPS;
  EncodedPicture encoded;
  encoded.codec = codec;
  encoded.idr = idr;
  // Disabling parameter sets beats both requests for them. Otherwise they come with the picture
  // that asks for them, or with an IDR picture when repetition is on; an IDR alone does not bring
  // them.
  encoded.parameterSets =
      !disableSets && ((picture->encodePicFlags & NV_ENC_PIC_FLAG_OUTPUT_SPSPPS) || (idr && repeatSets));
  encoded.width = width;
  encoded.height = height;
  encoded.averageBitRate = config.rcParams.averageBitRate;
  encoded.maxBitRate = config.rcParams.maxBitRate;
  encoded.vbvBufferSize = config.rcParams.vbvBufferSize;
  encoded.frameRateNum = session.params.frameRateNum;
  encoded.frameRateDen = session.params.frameRateDen;
  // Taken before the counter moves, so the first picture is number 0.
  encoded.frameNumber = session.pictures;
  // Done at submission: a picture whose encode fails later has still used its number and its place
  // in the IDR period.
  session.idrNext = false;
  session.sinceIdr = idr ? 1 : session.sinceIdr + 1;
  ++session.pictures;
  velto::standin::internal::updateSessionRecord(session.record, [](EncoderSessionInfo& info) { ++info.pictures; });

  buffer->state = BitstreamBuffer::State::kPending;
  // Kept with the buffer so that lockBitstream can wait on the right stream, and notice when the
  // context that owned it is gone.
  buffer->stream = stream;
  buffer->pictureType = idr ? NV_ENC_PIC_TYPE_IDR : NV_ENC_PIC_TYPE_P;
  buffer->frameIdx = picture->frameIdx;
  buffer->timeStamp = picture->inputTimeStamp;
  buffer->duration = picture->inputDuration;
  const CUcontext context = session.context;
  // Copied out of the resource, because the operation may run after the client has unregistered
  // it, when the reference would dangle.
  const CUdeviceptr pointer = input.pointer;
  const size_t pitch = input.pitch;
  // The encode may run at once on this thread and takes the buffer's lock.
  bufferLock.unlock();
  // Captures values and the shared buffer but neither the session nor the stream: the session may
  // be destroyed first, and a stream must not be held by its own operations. It is mutable because
  // the digest is filled into the captured picture.
  const uint64_t ticket = stream->enqueue([buffer, encoded, context, pointer, pitch](const std::atomic<bool>&) mutable {
    DeviceView view;
    const size_t rowBytes = size_t{4} * encoded.width;
    // Resolved when the encode runs, so memory freed between submission and execution is noticed
    // here. The view then keeps the memory alive while the digest is computed.
    const bool readable =
        velto::standin::internal::resolveDevice(context, pointer, pitch * (encoded.height - 1) + rowBytes, view);
    if (readable) encoded.digest = velto::standin::regionDigest(view.data.get(), pitch, rowBytes, encoded.height);
    std::lock_guard<std::mutex> outputLock(buffer->mutex);
    buffer->output.clear();
    buffer->status = readable ? NV_ENC_SUCCESS : NV_ENC_ERR_GENERIC;
    if (readable) velto::standin::writeAccessUnit(encoded, buffer->output);
    // Reports success to the stream even for unreadable input: a failure here would become the
    // context's sticky error and stop unrelated work, while buffer->status confines it to this
    // picture.
    return CUDA_SUCCESS;
  });
  bufferLock.lock();
  // The ticket is not known until enqueue returns, by which time the encode may already have
  // finished.
  buffer->ticket = ticket;
  // Lets unmapInputResource wait for this input alone, and destroyEncoder for the session's last
  // encode, without draining the whole stream.
  session.resources[mappedIt->second].lastEncode = ticket;
  session.lastEncode = ticket;
  return NV_ENC_SUCCESS;
}

// Waits for the encode and hands the client a private copy of its output. No mutex is held during
// the wait: the encode takes the buffer's, and other threads may want the session's.
NVENCSTATUS NVENCAPI lockBitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
  STANDIN_INJECT("nvEncLockBitstream");
  SESSION_OR_FAIL(encoder);
  std::shared_ptr<BitstreamBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    if (!params) return session.fail(NV_ENC_ERR_INVALID_PTR, "no params");
    if (params->version != NV_ENC_LOCK_BITSTREAM_VER) {
      return session.fail(NV_ENC_ERR_INVALID_VERSION, "NV_ENC_LOCK_BITSTREAM version mismatch");
    }
    auto it = session.buffers.find(params->outputBitstream);
    if (it == session.buffers.end()) return session.fail(NV_ENC_ERR_INVALID_PARAM, "unknown output bitstream");
    buffer = it->second;
  }
  uint64_t ticket;
  std::shared_ptr<Stream> stream;
  BitstreamBuffer::State state;
  {
    // Copies what the wait needs, because these fields may change once the mutex is released.
    std::lock_guard<std::mutex> lock(buffer->mutex);
    state = buffer->state;
    ticket = buffer->ticket;
    stream = buffer->stream.lock();
  }
  if (state != BitstreamBuffer::State::kPending) {
    // Lock order: the session's mutex before a buffer's.
    std::lock_guard<std::mutex> lock(session.mutex);
    return session.fail(NV_ENC_ERR_INVALID_CALL, state == BitstreamBuffer::State::kIdle
                                                     ? "nothing was encoded into this bitstream buffer"
                                                     : "bitstream buffer is already locked");
  }
  if (!stream) return NV_ENC_ERR_INVALID_DEVICE;  // the session's context was destroyed
  // Reports busy and leaves the buffer pending, so the client can simply try again.
  if (params->doNotWait && !stream->completed(ticket)) return NV_ENC_ERR_LOCK_BUSY;
  const CUresult streamResult = stream->synchronize(ticket);
  std::lock_guard<std::mutex> lock(buffer->mutex);
  // The state was read before the wait, and another thread may have locked the same buffer since
  // then.
  if (buffer->state != BitstreamBuffer::State::kPending) return NV_ENC_ERR_INVALID_CALL;  // raced with another lock
  // The stream's result is tested first: after a sticky error the encode was skipped, and status
  // and output still belong to an earlier picture. The buffer goes back to idle so that it can be
  // used again.
  if (streamResult != CUDA_SUCCESS || buffer->status != NV_ENC_SUCCESS) {
    buffer->state = BitstreamBuffer::State::kIdle;
    return streamResult != CUDA_SUCCESS ? NV_ENC_ERR_GENERIC : buffer->status;
  }
  buffer->lockedSize = buffer->output.size();
  // A heap block of exactly the output's size, so a memory checker can see reads past its end or
  // after the unlock; the vector would keep its storage and hide them.
  buffer->locked = std::make_unique<uint8_t[]>(buffer->lockedSize);
  std::memcpy(buffer->locked.get(), buffer->output.data(), buffer->lockedSize);
  buffer->state = BitstreamBuffer::State::kLocked;
  countLive(&LiveObjects::lockedBitstreams, 1);
  params->bitstreamBufferPtr = buffer->locked.get();
  params->bitstreamSizeInBytes = static_cast<uint32_t>(buffer->lockedSize);
  params->frameIdx = buffer->frameIdx;
  params->hwEncodeStatus = 0;
  // Each picture is one slice at offset 0. The quality value below is a constant too, not a
  // measurement.
  params->numSlices = 1;
  if (params->sliceOffsets) params->sliceOffsets[0] = 0;
  params->outputTimeStamp = buffer->timeStamp;
  params->outputDuration = buffer->duration;
  params->pictureType = buffer->pictureType;
  params->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  params->frameAvgQP = 26;
  params->ltrFrame = 0;
  return NV_ENC_SUCCESS;
}

NVENCSTATUS NVENCAPI unlockBitstream(void* encoder, NV_ENC_OUTPUT_PTR handle) {
  STANDIN_INJECT("nvEncUnlockBitstream");
  SESSION_OR_FAIL(encoder);
  std::shared_ptr<BitstreamBuffer> buffer;
  {
    std::lock_guard<std::mutex> lock(session.mutex);
    auto it = session.buffers.find(handle);
    if (it == session.buffers.end()) return session.fail(NV_ENC_ERR_INVALID_PARAM, "unknown output bitstream");
    buffer = it->second;
  }
  std::lock_guard<std::mutex> lock(buffer->mutex);
  // Refuses a buffer that is idle or still pending, so a second unlock cannot discard the output
  // of a newer encode.
  if (buffer->state != BitstreamBuffer::State::kLocked) return NV_ENC_ERR_INVALID_CALL;
  // From here on the pointer that lockBitstream returned is invalid.
  releaseLocked(*buffer);
  buffer->state = BitstreamBuffer::State::kIdle;
  return NV_ENC_SUCCESS;
}

// Takes the handle out of the registry first, so new calls fail right away; then it waits for the
// session's encodes and finally accounts for what the client left behind. Refused sessions come
// through here as well, with nothing to wait for.
NVENCSTATUS NVENCAPI destroyEncoder(void* encoder) {
  STANDIN_INJECT("nvEncDestroyEncoder");
  std::shared_ptr<Session> session;
  {
    Sessions& s = sessions();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.byHandle.find(encoder);
    if (it == s.byHandle.end()) return NV_ENC_ERR_INVALID_ENCODERDEVICE;
    session = std::move(it->second);
    s.byHandle.erase(it);
  }
  // The session's own encodes finish first; unrelated work of the stream
  // (a wait the renderer has yet to satisfy) does not hold the destruction.
  uint64_t lastEncode;
  {
    std::lock_guard<std::mutex> lock(session->mutex);
    lastEncode = session->lastEncode;
  }
  // Waits with no mutex held. A session that encoded nothing has ticket 0 and passes at once, and
  // with the context destroyed the wait is skipped.
  if (std::shared_ptr<Stream> stream = velto::standin::internal::streamOf(session->context)) stream->synchronize(lastEncode);
  std::lock_guard<std::mutex> lock(session->mutex);
  // Counted before the cleanup, so the record shows what the client failed to release: one input
  // left mapped gives a registered and a mapped count of 1.
  const auto registered = static_cast<uint32_t>(session->resources.size());
  const auto mapped = static_cast<uint32_t>(session->mapped.size());
  const auto buffers = static_cast<uint32_t>(session->buffers.size());
  for (auto& [handle, buffer] : session->buffers) {
    std::lock_guard<std::mutex> bufferLock(buffer->mutex);
    // Takes back copies that are still locked; pointers the client kept to them become invalid.
    releaseLocked(*buffer);
  }
  // Leftover objects go away with the session, so the live counters drop by that many. The cast
  // comes before the minus, as negating an unsigned count would wrap around.
  countLive(&LiveObjects::registeredResources, -static_cast<int>(registered));
  countLive(&LiveObjects::mappedResources, -static_cast<int>(mapped));
  countLive(&LiveObjects::bitstreamBuffers, -static_cast<int>(buffers));
  countLive(&LiveObjects::encoderSessions, -1);
  velto::standin::internal::updateSessionRecord(session->record, [&](EncoderSessionInfo& info) {
    info.destroyed = true;
    info.registeredAtDestroy = registered;
    info.mappedAtDestroy = mapped;
    info.bitstreamBuffersAtDestroy = buffers;
  });
  return NV_ENC_SUCCESS;
}

// Has no injection and accepts refused sessions; an unknown handle gives an empty text. The
// pointer leads into the session, so it holds until the next failing call changes the text or the
// session goes away. A success does not clear the text.
const char* NVENCAPI getLastErrorString(void* encoder) {
  std::shared_ptr<Session> session = findSession(encoder);
  if (!session) return "";
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->lastError.c_str();
}

// Entries the stand-in does not emulate.
template <typename Function>
struct Unimplemented;
// Takes the parameter list from the entry's function-pointer type, so that `call` has exactly that
// signature. The primary template is left undefined, so an entry with another return type does not
// compile.
template <typename... Args>
struct Unimplemented<NVENCSTATUS(NVENCAPI*)(Args...)> {
  static NVENCSTATUS NVENCAPI call(Args...) { return NV_ENC_ERR_UNIMPLEMENTED; }
};
// The argument serves for its type alone, which saves spelling out each signature below; its value
// is ignored.
template <typename Function>
Function unimplemented(Function) {
  return &Unimplemented<Function>::call;
}

}  // namespace

// Exported by name, because clients load the library at run time and look this symbol up. The
// packing is the one openEncodeSessionEx compares against: API 11.1 is 177.
extern "C" __attribute__((visibility("default"))) NVENCSTATUS NVENCAPI NvEncodeAPIGetMaxSupportedVersion(uint32_t* version) {
  STANDIN_INJECT("NvEncodeAPIGetMaxSupportedVersion");
  if (!version) return NV_ENC_ERR_INVALID_PTR;
  *version = velto::standin::internal::maxNvencApiVersion();
  return NV_ENC_SUCCESS;
}

// Fills the client's function list, which must already carry its version. The list holds no state
// of its own, so one made by an earlier call works on the same sessions.
extern "C" __attribute__((visibility("default"))) NVENCSTATUS NVENCAPI
NvEncodeAPICreateInstance(NV_ENCODE_API_FUNCTION_LIST* list) {
  STANDIN_INJECT("NvEncodeAPICreateInstance");
  if (!list) return NV_ENC_ERR_INVALID_PTR;
  if (list->version != NV_ENCODE_API_FUNCTION_LIST_VER) return NV_ENC_ERR_INVALID_VERSION;
  NV_ENCODE_API_FUNCTION_LIST& l = *list;
  // Entries that are not emulated still get a function that returns an error, so a client calling
  // one sees a status instead of jumping through a null pointer.
  l.nvEncOpenEncodeSession = unimplemented(l.nvEncOpenEncodeSession);
  l.nvEncGetEncodeGUIDCount = getEncodeGUIDCount;
  l.nvEncGetEncodeProfileGUIDCount = unimplemented(l.nvEncGetEncodeProfileGUIDCount);
  l.nvEncGetEncodeProfileGUIDs = unimplemented(l.nvEncGetEncodeProfileGUIDs);
  l.nvEncGetEncodeGUIDs = getEncodeGUIDs;
  l.nvEncGetInputFormatCount = getInputFormatCount;
  l.nvEncGetInputFormats = getInputFormats;
  l.nvEncGetEncodeCaps = getEncodeCaps;
  l.nvEncGetEncodePresetCount = unimplemented(l.nvEncGetEncodePresetCount);
  l.nvEncGetEncodePresetGUIDs = unimplemented(l.nvEncGetEncodePresetGUIDs);
  l.nvEncGetEncodePresetConfig = unimplemented(l.nvEncGetEncodePresetConfig);
  l.nvEncInitializeEncoder = initializeEncoder;
  l.nvEncCreateInputBuffer = unimplemented(l.nvEncCreateInputBuffer);
  l.nvEncDestroyInputBuffer = unimplemented(l.nvEncDestroyInputBuffer);
  l.nvEncCreateBitstreamBuffer = createBitstreamBuffer;
  l.nvEncDestroyBitstreamBuffer = destroyBitstreamBuffer;
  l.nvEncEncodePicture = encodePicture;
  l.nvEncLockBitstream = lockBitstream;
  l.nvEncUnlockBitstream = unlockBitstream;
  l.nvEncLockInputBuffer = unimplemented(l.nvEncLockInputBuffer);
  l.nvEncUnlockInputBuffer = unimplemented(l.nvEncUnlockInputBuffer);
  l.nvEncGetEncodeStats = unimplemented(l.nvEncGetEncodeStats);
  l.nvEncGetSequenceParams = unimplemented(l.nvEncGetSequenceParams);
  l.nvEncRegisterAsyncEvent = unimplemented(l.nvEncRegisterAsyncEvent);
  l.nvEncUnregisterAsyncEvent = unimplemented(l.nvEncUnregisterAsyncEvent);
  l.nvEncMapInputResource = mapInputResource;
  l.nvEncUnmapInputResource = unmapInputResource;
  l.nvEncDestroyEncoder = destroyEncoder;
  l.nvEncInvalidateRefFrames = unimplemented(l.nvEncInvalidateRefFrames);
  l.nvEncOpenEncodeSessionEx = openEncodeSessionEx;
  l.nvEncRegisterResource = registerResource;
  l.nvEncUnregisterResource = unregisterResource;
  l.nvEncReconfigureEncoder = reconfigureEncoder;
  l.nvEncCreateMVBuffer = unimplemented(l.nvEncCreateMVBuffer);
  l.nvEncDestroyMVBuffer = unimplemented(l.nvEncDestroyMVBuffer);
  l.nvEncRunMotionEstimationOnly = unimplemented(l.nvEncRunMotionEstimationOnly);
  l.nvEncGetLastErrorString = getLastErrorString;
  l.nvEncSetIOCudaStreams = unimplemented(l.nvEncSetIOCudaStreams);
  l.nvEncGetEncodePresetConfigEx = getEncodePresetConfigEx;
  l.nvEncGetSequenceParamEx = unimplemented(l.nvEncGetSequenceParamEx);
  return NV_ENC_SUCCESS;
}
