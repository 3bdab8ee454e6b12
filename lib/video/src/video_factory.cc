/*
 * Turns a codec value into a new, uninitialised encoder or decoder; a refused value is logged and
 * gives an empty pointer.
 */
#include "video_factory.h"

#include "log.h"
#include "mock_video_decoder.h"
#include "nvidia/nv_video_encoder.h"

namespace velto::remote {

std::unique_ptr<VideoEncoder> VideoFactory::createEncoder(VideoCodec codec, const std::weak_ptr<HostMetrics>& metrics) {
  if (codec != VideoCodec::kHEVC) {
    _stub_log(kTagVideo, kLogError, "Specified VideoCodec is not implemented/supported");
    return nullptr;
  }
  return std::make_unique<NvVideoEncoder>(metrics);
}

std::unique_ptr<VideoDecoder> VideoFactory::createDecoder(VideoCodec codec, const std::weak_ptr<ClientMetrics>&) {
  // Values 0 to 2 pass, so only a number cast from outside the enumeration is refused.
  if (codec > VideoCodec::kHEVC) {
    _stub_log(kTagVideo, kLogError, "Specified VideoCodec is not implemented/supported");
    return nullptr;
  }
  return std::make_unique<MockVideoDecoder>();
}

}  // namespace velto::remote
