#pragma once

#include <cstdint>
#include <memory>

#include "audio_codec.h"

namespace velto::remote {

class HostMetrics;

// Sends the raw interleaved samples, copied byte for byte in host byte order.
class PCMAudioEncoder : public AudioEncoder {
 public:
  explicit PCMAudioEncoder(std::weak_ptr<HostMetrics> metrics);
  ~PCMAudioEncoder() override = default;

  // No effect; true.
  bool setBitrate(int bitrate) override;
  // `channels` x `frameSize` samples; no frame number. Empty for a negative
  // `frameSize`.
  std::unique_ptr<Audio> encode(int16_t* pcm, int frameSize) override;

 private:
  std::weak_ptr<HostMetrics> metrics;  // no audio metrics exist yet
};

}  // namespace velto::remote
