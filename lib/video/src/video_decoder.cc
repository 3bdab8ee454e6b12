/*
 * Stores the delegate for derived decoders, ignores the settings and always succeeds.
 */
#include "video_decoder.h"

namespace velto::remote {

bool VideoDecoder::initialize(const VideoCodecSettings&, std::shared_ptr<Delegate> newDelegate) {
  delegate = std::move(newDelegate);
  return true;
}

}  // namespace velto::remote
