#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "export.h"
#include "velto_remote.pb.h"
#include "video_codec.h"

namespace velto::remote {

class VELTO_REMOTE_EXPORT VideoEncoder {
 public:
  class VELTO_REMOTE_EXPORT Delegate {
   public:
    virtual ~Delegate() = default;
    // Called on the encoder's thread for each queued frame, in queue order.
    // `video` is empty when the frame failed or the encoder stopped first.
    // Must not call encode or flush of the same encoder, nor destroy it.
    virtual void onFrameEncoded(std::unique_ptr<Video> video, void* userData) = 0;
  };

  // Shortest time between two accepted bitrate changes.
  static constexpr std::chrono::milliseconds timeout{500};
  // Starting bitrate of every encoder initialised from now on, in bit/s.
  static uint32_t default_bitrate;

  virtual ~VideoEncoder() = default;

  // Implementations call this body first: it stores the delegate.
  virtual bool initialize(const VideoCodecSettings& settings, std::shared_ptr<Delegate> delegate,
                          const uint8_t* gpuUuid) = 0;
  virtual bool importVulkanTargets(std::vector<VideoEncoderImportTarget> targets, int& renderDoneFd,
                                   int& presentDoneFd) = 0;
  virtual int encode(uint64_t targetIndex, std::unique_ptr<Metadata> metadata, void* userData) = 0;
  virtual void flush() = 0;
  virtual void handleMediaEvents(const UpstreamMessage& message) = 0;
  virtual void setKeyFrame() = 0;
  virtual void setBitrate(uint32_t bitrate) = 0;
  virtual uint32_t getBitrate() = 0;
  virtual void setResolutionScale(float scale) = 0;
  virtual EncoderFrameStats getLastFrameStats() = 0;
  virtual std::string getSystemInfo() = 0;

 protected:
  std::shared_ptr<Delegate> delegate;
};

}  // namespace velto::remote
