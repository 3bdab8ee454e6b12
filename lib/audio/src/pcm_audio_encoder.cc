#include "pcm_audio_encoder.h"

#include <utility>

namespace velto::remote {

PCMAudioEncoder::PCMAudioEncoder(std::weak_ptr<HostMetrics> hostMetrics) : metrics(std::move(hostMetrics)) {}

bool PCMAudioEncoder::setBitrate(int) { return true; }

std::unique_ptr<Audio> PCMAudioEncoder::encode(int16_t* pcm, int frameSize) {
  // A negative size would turn into a read far beyond the caller's buffer.
  if (frameSize < 0) return nullptr;
  auto audio = std::make_unique<Audio>();
  const uint32_t samples = settings.channels * static_cast<uint32_t>(frameSize);
  audio->set_encoded_bitstream(reinterpret_cast<const char*>(pcm), sizeof(int16_t) * samples);
  return audio;
}

}  // namespace velto::remote
