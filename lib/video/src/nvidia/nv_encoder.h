// The NVENC encoder session: set-up from a preset, per-frame encoding of
// registered input buffers, reconfiguration, and the ring of input and
// output buffers. Subclasses decide where the input buffers come from.
//
// Every operation throws NVENCException on failure. Only packed 4-byte
// input formats are supported (ARGB, ABGR, AYUV and their 10-bit forms).
#pragma once

#include <ffnvcodec/nvEncodeAPI.h>

#include <cstdint>
#include <vector>

#include "nvidia/nvenc_exception.h"

// One input buffer of the ring.
struct NvEncInputFrame {
  void* inputPtr = nullptr;
  uint32_t pitch = 0;
  NV_ENC_BUFFER_FORMAT bufferFormat = NV_ENC_BUFFER_FORMAT_UNDEFINED;
  NV_ENC_INPUT_RESOURCE_TYPE resourceType = NV_ENC_INPUT_RESOURCE_TYPE_CUDADEVICEPTR;
};

class NvEncoder {
 public:
  NvEncoder(const NvEncoder&) = delete;
  NvEncoder& operator=(const NvEncoder&) = delete;

  // Initialises NVENC with `params` (whose encodeConfig must be set), then
  // sizes the ring (one P-frame interval + lookahead + extra output delay
  // entries) and calls AllocateInputBuffers with that count.
  virtual void CreateEncoder(const NV_ENC_INITIALIZE_PARAMS* params);
  // Releases the input buffers, the output buffers and the session.
  virtual void DestroyEncoder();
  // Encodes the next input of the ring and replaces `packets` with the
  // output that became ready (with an output delay of 0: this frame's).
  virtual void EncodeFrame(std::vector<std::vector<uint8_t>>& packets, NV_ENC_PIC_PARAMS* picParams = nullptr);
  // Flushes the encoder and returns the outstanding output.
  virtual void EndEncode(std::vector<std::vector<uint8_t>>& packets);
  // Closes the session without calling into subclasses; subclasses release
  // their buffers in their own destructors.
  virtual ~NvEncoder();

  // Fills `params` and its encodeConfig from `presetGuid` and `tuningInfo`,
  // at the size given at construction, with picture-type decision by NVENC.
  void CreateDefaultEncoderParams(NV_ENC_INITIALIZE_PARAMS* params, GUID codecGuid, GUID presetGuid,
                                  NV_ENC_TUNING_INFO tuningInfo);
  // Copies the current parameters into `params` and its encodeConfig.
  void GetInitializeParams(NV_ENC_INITIALIZE_PARAMS* params) const;
  // Applies `params`; on failure throws and changes nothing.
  void Reconfigure(const NV_ENC_RECONFIGURE_PARAMS* params);

  // The input buffer that the next EncodeFrame encodes.
  const NvEncInputFrame* GetNextInputFrame();

  bool IsHWEncoderInitialized() const { return encoderHandle != nullptr && hwEncoderInitialized; }
  NV_ENC_BUFFER_FORMAT GetPixelFormat() const { return bufferFormat; }
  uint32_t GetEncodeWidth() const { return width; }
  uint32_t GetEncodeHeight() const { return height; }
  uint32_t GetMaxEncodeWidth() const { return maxEncodeWidth; }
  uint32_t GetMaxEncodeHeight() const { return maxEncodeHeight; }
  static uint32_t GetWidthInBytes(NV_ENC_BUFFER_FORMAT format, uint32_t width);

 protected:
  // Opens an encode session on `device`. Throws when the NVENC runtime is
  // missing, the format is unsupported or the session cannot be opened.
  NvEncoder(NV_ENC_DEVICE_TYPE deviceType, void* device, uint32_t width, uint32_t height, NV_ENC_BUFFER_FORMAT format,
            uint32_t extraOutputDelay);

  virtual void AllocateInputBuffers(int32_t count) = 0;
  virtual void ReleaseInputBuffers() = 0;

  // Registers each of `buffers` with NVENC as an input image and records one
  // input frame per buffer (or one reference frame), each with its own
  // mapping slot and output buffer.
  void RegisterInputResources(std::vector<void*> buffers, NV_ENC_INPUT_RESOURCE_TYPE resourceType, int bufferWidth,
                              int bufferHeight, int pitch, NV_ENC_BUFFER_FORMAT format, bool referenceFrame);
  // Unmaps and unregisters everything that RegisterInputResources recorded.
  void UnregisterInputResources();

  void* encoderHandle = nullptr;
  int32_t encoderBufferCount = 0;  // entries of the input ring
  int32_t outputDelay = 0;         // frames between input and its output
  // Frames sent and collected; 64 bits, so that they never wrap.
  int64_t toSend = 0;  // next ring position to encode
  int64_t got = 0;     // next ring position to collect
  std::vector<NvEncInputFrame> inputFrames;
  std::vector<NvEncInputFrame> referenceFrames;

 private:
  void MapResource(int index);
  void CollectPackets(std::vector<std::vector<uint8_t>>& packets, bool delayed);
  void DestroyHWEncoder();

  NV_ENCODE_API_FUNCTION_LIST nvenc{};
  uint32_t width;
  uint32_t height;
  uint32_t maxEncodeWidth;
  uint32_t maxEncodeHeight;
  NV_ENC_BUFFER_FORMAT bufferFormat;
  uint32_t extraOutputDelay;
  bool hwEncoderInitialized = false;
  NV_ENC_INITIALIZE_PARAMS initializeParams{};
  NV_ENC_CONFIG encodeConfig{};
  std::vector<NV_ENC_REGISTERED_PTR> registeredInputs;
  std::vector<NV_ENC_REGISTERED_PTR> registeredReferences;
  std::vector<NV_ENC_INPUT_PTR> mappedInputs;
  std::vector<NV_ENC_OUTPUT_PTR> outputBuffers;
};
