/*
 * Keeps the settings where the encoder implementations can read them.
 */
#include "audio_codec.h"

namespace velto::remote {

bool AudioEncoder::initialize(const AudioCodecSettings& newSettings) {
  settings = newSettings;
  return true;
}

}  // namespace velto::remote
