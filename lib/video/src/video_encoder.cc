/*
 * Defines the shared starting bitrate, 20 Mbit/s, and the base initialize, which only stores the
 * delegate.
 */
#include "video_encoder.h"

namespace velto::remote {

uint32_t VideoEncoder::default_bitrate = 20000000;

bool VideoEncoder::initialize(const VideoCodecSettings&, std::shared_ptr<Delegate> newDelegate,
                              const uint8_t*) {
  delegate = std::move(newDelegate);
  return true;
}

}  // namespace velto::remote
