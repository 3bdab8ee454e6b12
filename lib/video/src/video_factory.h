#pragma once

#include <memory>

#include "export.h"
#include "video_codec.h"
#include "video_decoder.h"
#include "video_encoder.h"

namespace velto::remote {

class ClientMetrics;
class HostMetrics;

// Picks and constructs the video codec for a codec value; the caller then
// initialises it.
class VELTO_REMOTE_EXPORT VideoFactory {
 public:
  VideoFactory() = delete;

  // An `NvVideoEncoder` for `kHEVC`; otherwise empty after an error line.
  static std::unique_ptr<VideoEncoder> createEncoder(VideoCodec codec, const std::weak_ptr<HostMetrics>& metrics);
  // A `MockVideoDecoder` for every codec value up to `kHEVC` (the metrics are
  // not used); otherwise empty after an error line.
  static std::unique_ptr<VideoDecoder> createDecoder(VideoCodec codec, const std::weak_ptr<ClientMetrics>& metrics);
};

}  // namespace velto::remote
