/*
 * Drives one NVENC session as a ring of input and output slots. The constructor opens the session,
 * CreateEncoder() initialises it and sizes the ring, and RegisterInputResources() fills the slots.
 * EncodeFrame() then submits one slot per call, and EndEncode() drains what is left. The counters
 * `toSend` and `got` hold the frames submitted and collected; each one modulo `encoderBufferCount`
 * gives the slot. Most failures are thrown, while calls made during clean-up ignore their status.
 */
#include "nvidia/nv_encoder.h"

#include <algorithm>
#include <cstring>

#include "nvidia/nvenc_library.h"

namespace {

bool sameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Lists the formats with four bytes per pixel in a single plane. GetWidthInBytes() relies on this
// for its factor.
bool isPacked4ByteFormat(NV_ENC_BUFFER_FORMAT format) {
  switch (format) {
    case NV_ENC_BUFFER_FORMAT_ARGB:
    case NV_ENC_BUFFER_FORMAT_ABGR:
    case NV_ENC_BUFFER_FORMAT_AYUV:
    case NV_ENC_BUFFER_FORMAT_ARGB10:
    case NV_ENC_BUFFER_FORMAT_ABGR10:
      return true;
    default:
      return false;
  }
}

}  // namespace

NvEncoder::NvEncoder(NV_ENC_DEVICE_TYPE deviceType, void* device, uint32_t width, uint32_t height,
                     NV_ENC_BUFFER_FORMAT format, uint32_t extraOutputDelay)
    : width(width),
      height(height),
      maxEncodeWidth(width),
      maxEncodeHeight(height),
      bufferFormat(format),
      extraOutputDelay(extraOutputDelay) {
  // Checked before the session is opened, so there is nothing to release when this throws.
  if (!isPacked4ByteFormat(format)) NVENC_THROW_ERROR("Unsupported input buffer format", NV_ENC_ERR_INVALID_PARAM);
  velto::remote::loadNvencFunctions(nvenc);

  NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS sessionParams{};
  sessionParams.version = NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS_VER;
  sessionParams.deviceType = deviceType;
  sessionParams.device = device;
  sessionParams.apiVersion = NVENCAPI_VERSION;
  void* handle = nullptr;
  const NVENCSTATUS status = nvenc.nvEncOpenEncodeSessionEx(&sessionParams, &handle);
  if (status != NV_ENC_SUCCESS) {
    // A failed open may still hand out a session (at the driver's session
    // limit, for one), and the client must destroy it.
    if (handle != nullptr) nvenc.nvEncDestroyEncoder(handle);
    NVENC_THROW_ERROR("nvEncOpenEncodeSessionEx returned error " + std::to_string(status), status);
  }
  // Set only on success. A constructor that throws does not run the destructor, so the failure
  // branch above has to destroy the handle itself.
  encoderHandle = handle;
}

// Ends the session but does not call ReleaseInputBuffers(); only DestroyEncoder() does both.
NvEncoder::~NvEncoder() { DestroyHWEncoder(); }

uint32_t NvEncoder::GetWidthInBytes(NV_ENC_BUFFER_FORMAT format, uint32_t width) {
  if (!isPacked4ByteFormat(format)) NVENC_THROW_ERROR("Unsupported input buffer format", NV_ENC_ERR_INVALID_PARAM);
  // A width of 1920 gives 7680 bytes.
  return width * 4;
}

// Fills the caller's two structs with the preset's settings at this encoder's size. The caller can
// adjust them before passing them to CreateEncoder().
void NvEncoder::CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, GUID codecGuid, GUID presetGuid,
                                           NV_ENC_TUNING_INFO tuningInfo) {
  if (encoderHandle == nullptr) NVENC_THROW_ERROR("Encoder Initialization failed", NV_ENC_ERR_NO_ENCODE_DEVICE);
  if (params == nullptr || params->encodeConfig == nullptr)
    NVENC_THROW_ERROR("pInitializeParams and pInitializeParams->encodeConfig can't be NULL", NV_ENC_ERR_INVALID_PTR);

  // The pointer is saved first, because clearing `*params` below also clears its link to the
  // config.
  NV_ENC_CONFIG* config = params->encodeConfig;
  *config = NV_ENC_CONFIG{};
  *params = NV_ENC_INITIALIZE_PARAMS{};
  params->version = NV_ENC_INITIALIZE_PARAMS_VER;
  params->encodeConfig = config;
  params->encodeGUID = codecGuid;
  params->presetGUID = presetGuid;
  params->tuningInfo = tuningInfo;
  params->encodeWidth = params->darWidth = params->maxEncodeWidth = width;
  params->encodeHeight = params->darHeight = params->maxEncodeHeight = height;
  // 30/1 is a default of 30 frames per second.
  params->frameRateNum = 30;
  params->frameRateDen = 1;
  params->enablePTD = 1;

  NV_ENC_PRESET_CONFIG preset{};
  preset.version = NV_ENC_PRESET_CONFIG_VER;
  preset.presetCfg.version = NV_ENC_CONFIG_VER;
  NVENC_API_CALL(nvenc.nvEncGetEncodePresetConfigEx(encoderHandle, codecGuid, presetGuid, tuningInfo, &preset));
  *config = preset.presetCfg;
  // The line above replaced the whole config, including its version, so the version is set again.
  config->version = NV_ENC_CONFIG_VER;
}

// Initialises the session from copies of the caller's structs, so those stay unchanged. The
// members are updated only once the driver has accepted the settings.
void NvEncoder::CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params) {
  if (encoderHandle == nullptr) NVENC_THROW_ERROR("Encoder Initialization failed", NV_ENC_ERR_NO_ENCODE_DEVICE);
  if (params == nullptr || params->encodeConfig == nullptr)
    NVENC_THROW_ERROR("Invalid NV_ENC_INITIALIZE_PARAMS ptr", NV_ENC_ERR_INVALID_PTR);
  if (params->encodeWidth == 0 || params->encodeHeight == 0)
    NVENC_THROW_ERROR("Invalid encoder width and height", NV_ENC_ERR_INVALID_PARAM);
  if (!sameGuid(params->encodeGUID, NV_ENC_CODEC_H264_GUID) && !sameGuid(params->encodeGUID, NV_ENC_CODEC_HEVC_GUID))
    NVENC_THROW_ERROR("Invalid codec guid", NV_ENC_ERR_INVALID_PARAM);
  // An encoder is initialised once per session; later changes go through Reconfigure().
  if (hwEncoderInitialized) NVENC_THROW_ERROR("Encoder already initialized", NV_ENC_ERR_INVALID_CALL);

  NV_ENC_INITIALIZE_PARAMS initParams = *params;
  NV_ENC_CONFIG config = *params->encodeConfig;
  initParams.version = NV_ENC_INITIALIZE_PARAMS_VER;
  config.version = NV_ENC_CONFIG_VER;
  initParams.encodeConfig = &config;
  NVENC_API_CALL(nvenc.nvEncInitializeEncoder(encoderHandle, &initParams));
  hwEncoderInitialized = true;

  encodeConfig = config;
  initializeParams = initParams;
  // `initParams` still points at the local config, which ends with this call. The stored copy must
  // point at the member instead.
  initializeParams.encodeConfig = &encodeConfig;
  width = initializeParams.encodeWidth;
  height = initializeParams.encodeHeight;
  // Zero means that no maximum was given, so the encode size is used.
  maxEncodeWidth = initializeParams.maxEncodeWidth != 0 ? initializeParams.maxEncodeWidth : width;
  maxEncodeHeight = initializeParams.maxEncodeHeight != 0 ? initializeParams.maxEncodeHeight : height;

  // The interval can be 0 for intra-only streams, but the ring still needs one slot.
  const int32_t pFrames = std::max<int32_t>(1, static_cast<int32_t>(encodeConfig.frameIntervalP));
  // Counts the slots that can be in use before the first output is due. An interval of 1 with no
  // lookahead and no extra delay gives 1 slot and a delay of 0, so each frame returns its own
  // packet. An interval of 3, a lookahead of 8 and an extra delay of 3 give 14 slots and a delay
  // of 13.
  encoderBufferCount =
      pFrames + static_cast<int32_t>(encodeConfig.rcParams.lookaheadDepth) + static_cast<int32_t>(extraOutputDelay);
  outputDelay = encoderBufferCount - 1;
  toSend = got = 0;
  // Comes last, because RegisterInputResources() refuses to work until the initialised flag is
  // set.
  AllocateInputBuffers(encoderBufferCount);
}

// Releases the input buffers while the session still exists, then ends it. A second call finds a
// null handle and does nothing.
void NvEncoder::DestroyEncoder() {
  if (encoderHandle == nullptr) return;
  ReleaseInputBuffers();
  DestroyHWEncoder();
}

void NvEncoder::DestroyHWEncoder() {
  if (encoderHandle == nullptr) return;
  // Inputs and output buffers belong to the session, so they are released before it is destroyed.
  UnregisterInputResources();
  for (NV_ENC_OUTPUT_PTR buffer : outputBuffers) nvenc.nvEncDestroyBitstreamBuffer(encoderHandle, buffer);
  outputBuffers.clear();
  nvenc.nvEncDestroyEncoder(encoderHandle);
  encoderHandle = nullptr;
  hwEncoderInitialized = false;
}

// Registers a set of buffers as inputs or as reference frames. It is all or nothing: if any step
// throws, the lists return to their earlier sizes.
void NvEncoder::RegisterInputResources(std::vector<void*> buffers, NV_ENC_INPUT_RESOURCE_TYPE resourceType,
                                       int bufferWidth, int bufferHeight, int pitch, NV_ENC_BUFFER_FORMAT format,
                                       bool referenceFrame) {
  if (!IsHWEncoderInitialized()) NVENC_THROW_ERROR("Encoder initialization failed", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  // These sizes mark where this call's entries begin, so that a rollback leaves earlier
  // registrations alone.
  const size_t inputsBefore = registeredInputs.size();
  const size_t referencesBefore = registeredReferences.size();
  const size_t inputFramesBefore = inputFrames.size();
  const size_t referenceFramesBefore = referenceFrames.size();
  const size_t outputsBefore = outputBuffers.size();
  try {
    for (void* buffer : buffers) {
      NV_ENC_REGISTER_RESOURCE resource{};
      resource.version = NV_ENC_REGISTER_RESOURCE_VER;
      resource.resourceType = resourceType;
      resource.resourceToRegister = buffer;
      resource.width = static_cast<uint32_t>(bufferWidth);
      resource.height = static_cast<uint32_t>(bufferHeight);
      resource.pitch = static_cast<uint32_t>(pitch);
      resource.bufferFormat = format;
      resource.bufferUsage = NV_ENC_INPUT_IMAGE;
      NVENC_API_CALL(nvenc.nvEncRegisterResource(encoderHandle, &resource));

      const NvEncInputFrame frame{buffer, static_cast<uint32_t>(pitch), format, resourceType};
      if (referenceFrame) {
        registeredReferences.push_back(resource.registeredResource);
        referenceFrames.push_back(frame);
      } else {
        registeredInputs.push_back(resource.registeredResource);
        inputFrames.push_back(frame);
      }
    }
    // Tops up to one output buffer per input. Reference frames produce no output and get none.
    while (outputBuffers.size() < registeredInputs.size()) {
      NV_ENC_CREATE_BITSTREAM_BUFFER create{};
      create.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
      NVENC_API_CALL(nvenc.nvEncCreateBitstreamBuffer(encoderHandle, &create));
      outputBuffers.push_back(create.bitstreamBuffer);
    }
  } catch (...) {
    // Half a registration would let EncodeFrame pick an input without a
    // mapping slot or an output buffer: undo this call's part.
    for (size_t i = inputsBefore; i < registeredInputs.size(); i++)
      nvenc.nvEncUnregisterResource(encoderHandle, registeredInputs[i]);
    for (size_t i = referencesBefore; i < registeredReferences.size(); i++)
      nvenc.nvEncUnregisterResource(encoderHandle, registeredReferences[i]);
    for (size_t i = outputsBefore; i < outputBuffers.size(); i++)
      nvenc.nvEncDestroyBitstreamBuffer(encoderHandle, outputBuffers[i]);
    registeredInputs.resize(inputsBefore);
    registeredReferences.resize(referencesBefore);
    inputFrames.resize(inputFramesBefore);
    referenceFrames.resize(referenceFramesBefore);
    outputBuffers.resize(outputsBefore);
    throw;
  }
  // Existing mappings keep their values; the new slots start out unmapped.
  mappedInputs.resize(registeredInputs.size(), nullptr);
}

void NvEncoder::UnregisterInputResources() {
  if (encoderHandle == nullptr) return;
  // An input has to be unmapped before it can be unregistered, so this loop runs first.
  for (NV_ENC_INPUT_PTR& mapped : mappedInputs) {
    if (mapped != nullptr) nvenc.nvEncUnmapInputResource(encoderHandle, mapped);
    mapped = nullptr;
  }
  mappedInputs.clear();
  for (NV_ENC_REGISTERED_PTR resource : registeredInputs) nvenc.nvEncUnregisterResource(encoderHandle, resource);
  for (NV_ENC_REGISTERED_PTR resource : registeredReferences) nvenc.nvEncUnregisterResource(encoderHandle, resource);
  registeredInputs.clear();
  registeredReferences.clear();
}

const NvEncInputFrame* NvEncoder::GetNextInputFrame() {
  if (inputFrames.empty() || encoderBufferCount <= 0) return nullptr;
  // The first modulus picks the ring slot, and the second keeps it inside the list. With 4 slots,
  // 2 frames and `toSend` at 6, the slot is 2 and the frame index 0.
  return &inputFrames[static_cast<size_t>(toSend % encoderBufferCount) % inputFrames.size()];
}

void NvEncoder::MapResource(int index) {
  NV_ENC_INPUT_PTR& mapped = mappedInputs[static_cast<size_t>(index)];
  // A mapping can be left over when an earlier submit failed: `toSend` did not advance then, so
  // the same slot comes round again.
  if (mapped != nullptr) {
    nvenc.nvEncUnmapInputResource(encoderHandle, mapped);
    mapped = nullptr;
  }
  NV_ENC_MAP_INPUT_RESOURCE map{};
  map.version = NV_ENC_MAP_INPUT_RESOURCE_VER;
  map.registeredResource = registeredInputs[static_cast<size_t>(index)];
  NVENC_API_CALL(nvenc.nvEncMapInputResource(encoderHandle, &map));
  // Stored only after success, so a failed map leaves the slot null.
  mapped = map.mappedResource;
}

// Maps the next slot, submits it and returns the packets that are now due, which may be none while
// the delay fills up.
void NvEncoder::EncodeFrame(std::vector<std::vector<uint8_t>>& packets, NV_ENC_PIC_PARAMS* picParams) {
  packets.clear();
  if (!IsHWEncoderInitialized()) NVENC_THROW_ERROR("Encoder device not found", NV_ENC_ERR_NO_ENCODE_DEVICE);
  if (encoderBufferCount <= 0 || registeredInputs.empty())
    NVENC_THROW_ERROR("No input buffer registered", NV_ENC_ERR_INVALID_CALL);
  // A slot is free again when it is reused, because the delay is one less than the slot count.
  // With 4 slots, submitting frame 3 collects frame 0, so slot 0 is ready for frame 4.
  const int index = static_cast<int>(toSend % encoderBufferCount);
  if (static_cast<size_t>(index) >= registeredInputs.size())
    NVENC_THROW_ERROR("No input buffer registered", NV_ENC_ERR_INVALID_CALL);
  MapResource(index);

  NV_ENC_PIC_PARAMS params{};
  // The caller's other picture settings, such as its flags, are kept; the fields set below are
  // overwritten.
  if (picParams != nullptr) params = *picParams;
  params.version = NV_ENC_PIC_PARAMS_VER;
  params.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  params.inputBuffer = mappedInputs[static_cast<size_t>(index)];
  params.bufferFmt = bufferFormat;
  params.inputWidth = width;
  params.inputHeight = height;
  params.inputPitch = inputFrames[static_cast<size_t>(index)].pitch;
  params.outputBitstream = outputBuffers[static_cast<size_t>(index)];
  params.completionEvent = nullptr;
  const NVENCSTATUS status = nvenc.nvEncEncodePicture(encoderHandle, &params);
  // NV_ENC_ERR_NEED_MORE_INPUT is not a failure. The driver has taken the frame but holds back its
  // output, so the frame still counts in `toSend`.
  if (status != NV_ENC_SUCCESS && status != NV_ENC_ERR_NEED_MORE_INPUT)
    NVENC_THROW_ERROR("nvEncEncodePicture API failed", status);
  toSend++;
  CollectPackets(packets, true);
}

// Sends the end-of-stream picture, which makes the driver finish the frames it holds. Everything
// up to `toSend` can then be collected without the delay.
void NvEncoder::EndEncode(std::vector<std::vector<uint8_t>>& packets) {
  packets.clear();
  if (!IsHWEncoderInitialized())
    NVENC_THROW_ERROR("Encoder device not initialized", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  NV_ENC_PIC_PARAMS params{};
  params.version = NV_ENC_PIC_PARAMS_VER;
  params.encodePicFlags = NV_ENC_PIC_FLAG_EOS;
  NVENC_API_CALL(nvenc.nvEncEncodePicture(encoderHandle, &params));
  CollectPackets(packets, false);
}

void NvEncoder::CollectPackets(std::vector<std::vector<uint8_t>>& packets, bool delayed) {
  // With a delay of 3, `end` is -2 after the first frame, so the loop does not run. After the
  // fourth frame it is 1, and frame 0 is collected. The counters must stay signed for this.
  const int64_t end = delayed ? toSend - outputDelay : toSend;
  for (; got < end; got++) {
    const size_t index = static_cast<size_t>(got % encoderBufferCount);
    if (index >= outputBuffers.size()) continue;
    NV_ENC_LOCK_BITSTREAM lock{};
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    lock.outputBitstream = outputBuffers[index];
    NVENC_API_CALL(nvenc.nvEncLockBitstream(encoderHandle, &lock));
    const auto* data = static_cast<const uint8_t*>(lock.bitstreamBufferPtr);
    // Copied out, because the locked pointer is no longer valid after the unlock.
    packets.emplace_back(data, data + lock.bitstreamSizeInBytes);
    NVENC_API_CALL(nvenc.nvEncUnlockBitstream(encoderHandle, lock.outputBitstream));
    // The encoder may read the input until its output is complete, so it is unmapped only now.
    // Clearing the slot prevents a second unmap later.
    if (index < mappedInputs.size() && mappedInputs[index] != nullptr) {
      NVENC_API_CALL(nvenc.nvEncUnmapInputResource(encoderHandle, mappedInputs[index]));
      mappedInputs[index] = nullptr;
    }
  }
}

// Copies both structs into the caller's storage. The caller's config pointer is saved and put
// back, so that the result does not point into this object.
void NvEncoder::GetInitializeParams(NV_ENC_INITIALIZE_PARAMS* params) const {
  if (params == nullptr || params->encodeConfig == nullptr)
    NVENC_THROW_ERROR("Both pInitializeParams and pInitializeParams->encodeConfig can't be NULL",
                      NV_ENC_ERR_INVALID_PTR);
  NV_ENC_CONFIG* config = params->encodeConfig;
  *config = encodeConfig;
  *params = initializeParams;
  params->encodeConfig = config;
}

void NvEncoder::Reconfigure(const NV_ENC_RECONFIGURE_PARAMS* params) {
  if (!IsHWEncoderInitialized())
    NVENC_THROW_ERROR("Encoder device not initialized", NV_ENC_ERR_ENCODER_NOT_INITIALIZED);
  if (params == nullptr) NVENC_THROW_ERROR("Invalid NV_ENC_RECONFIGURE_PARAMS ptr", NV_ENC_ERR_INVALID_PTR);
  NV_ENC_RECONFIGURE_PARAMS reconfigure = *params;
  // Without a config from the caller, the current one is sent again, so a change of size or frame
  // rate alone needs no config.
  NV_ENC_CONFIG config =
      params->reInitEncodeParams.encodeConfig != nullptr ? *params->reInitEncodeParams.encodeConfig : encodeConfig;
  reconfigure.reInitEncodeParams.encodeConfig = &config;
  NVENC_API_CALL(nvenc.nvEncReconfigureEncoder(encoderHandle, &reconfigure));

  // Reached only when the driver accepted the change; after a failure the stored settings still
  // describe the running encoder.
  encodeConfig = config;
  initializeParams = reconfigure.reInitEncodeParams;
  initializeParams.encodeConfig = &encodeConfig;
  // The next EncodeFrame() submits its picture with this size.
  width = initializeParams.encodeWidth;
  height = initializeParams.encodeHeight;
}
