// The hardware video encoder: encodes the renderer's exported images with
// NVENC on a CUDA context, synchronised with the renderer on the GPU through
// two timeline semaphores (render done, present done).
//
// Threads: the renderer calls encode; any thread calls the controls and the
// getters; the encoder's own thread encodes and calls the delegate while it
// holds the frame lock (so the delegate must not call encode or flush, nor
// destroy the encoder). initialize and importVulkanTargets complete before
// the first encode.
#pragma once

#include <ffnvcodec/dynlink_cuda.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_metrics.h"
#include "video_encoder.h"

class NvEncoder;

namespace velto::remote {

class NvVideoEncoder : public VideoEncoder {
 public:
  // Reads VX_VIDEO_ENCODER_ZEROCOPY and VX_ENCODER_PIPELINING ("0" or "1").
  explicit NvVideoEncoder(std::weak_ptr<HostMetrics> metrics);
  // Waits until the queue has drained, stops the encode thread, ends the
  // NVENC session and releases every CUDA object.
  ~NvVideoEncoder() override;

  NvVideoEncoder(const NvVideoEncoder&) = delete;
  NvVideoEncoder& operator=(const NvVideoEncoder&) = delete;

  bool initialize(const VideoCodecSettings& settings, std::shared_ptr<Delegate> delegate,
                  const uint8_t* gpuUuid) override;
  // Takes every target descriptor (imports or closes it); a semaphore
  // descriptor is set to -1 once imported and otherwise stays the caller's.
  bool importVulkanTargets(std::vector<VideoEncoderImportTarget> targets, int& renderDoneFd,
                           int& presentDoneFd) override;
  // 0 once queued (without pipelining: once delivered); -1 without imported
  // targets, for an index out of range or for empty metadata.
  int encode(uint64_t targetIndex, std::unique_ptr<Metadata> metadata, void* userData) override;
  void flush() override;
  void handleMediaEvents(const UpstreamMessage& message) override;
  void setKeyFrame() override;
  // At most one accepted request per VideoEncoder::timeout, clamped to
  // [2 Mbit/s, 40 Mbit/s]; applied before the next frame.
  void setBitrate(uint32_t bitrate) override;
  uint32_t getBitrate() override;
  // Applied before the next frame when 0 < scale <= the maximum scale.
  void setResolutionScale(float scale) override;
  EncoderFrameStats getLastFrameStats() override;
  std::string getSystemInfo() override;

 private:
  struct FrameData {
    uint64_t targetIndex = 0;
    std::unique_ptr<Metadata> metadata;
    void* userData = nullptr;
  };

  struct CudaTarget {
    CUexternalMemory externalMemory = nullptr;
    CUdeviceptr devicePtr = 0;
  };

  // What one frame's pass produced before the Video is built.
  struct FrameResult {
    bool keyFrame = false;
    std::string bitstream;
  };

  class FrameEvents;
  class EncodeThreadState;

  bool initializeCudaContext(const uint8_t* gpuUuid);
  void destroyCudaContext();
  // Releases the imported targets and semaphores; the context is current.
  void releaseImports();

  void encodeLoop();
  // One frame's GPU work up to its bitstream; false when it is given up.
  bool encodeFrame(FrameData& frame, FrameEvents& events, FrameResult& result, EncodeThreadState& state);
  void reconfigureBitrate();
  // True when the encode size was reconfigured.
  bool reconfigureResolution();
  void dumpRawFrame(const FrameData& frame, EncodeThreadState& state);
  void signalPresentDone(const Metadata& metadata);
  void recordFrameStats(const FrameEvents& events);

  void waitForFramesBeingFlushed();
  bool canUpdateBitrate();
  uint32_t clampBitrate(uint32_t requested);

  CUexternalSemaphore renderDone = nullptr;
  CUexternalSemaphore presentDone = nullptr;
  std::string systemInfo;
  std::atomic<std::chrono::steady_clock::time_point> lastBitrateUpdate;
  std::atomic<bool> stop{false};
  std::atomic<bool> keyFrameRequested{false};
  std::mutex mutex;  // the frame lock: guards frames
  std::condition_variable condition;
  std::deque<FrameData> frames;
  std::thread encodeThread;
  std::vector<CudaTarget> targets;
  std::atomic<uint32_t> bitrate{0};
  std::atomic<uint32_t> pendingBitrate{0};
  float maxScale = 0;
  std::atomic<float> currentScale{0};
  std::atomic<float> requestedScale{0};
  uint32_t width = 0;
  uint32_t height = 0;
  CUcontext cudaContext = nullptr;
  bool zeroCopy = true;
  bool pipelining = false;
  std::unique_ptr<NvEncoder> encoder;
  std::weak_ptr<HostMetrics> metrics;
  std::mutex lastFrameStatsMutex;  // taken inside the frame lock, never around it
  EncoderFrameStats lastFrameStats;
};

}  // namespace velto::remote
