/*
 * Maps a codec value to a new encoder, which receives the weak metrics handle but is not yet
 * initialised.
 */
#include "audio_factory.h"

#include "opus_audio_encoder.h"
#include "pcm_audio_encoder.h"

namespace velto::remote {

std::unique_ptr<AudioEncoder> AudioFactory::createEncoder(AudioCodec codec, const std::weak_ptr<HostMetrics>& metrics) {
  switch (codec) {
    case AudioCodec::kPCM:
      return std::make_unique<PCMAudioEncoder>(metrics);
    case AudioCodec::kOpus:
      return std::make_unique<OpusAudioEncoder>(metrics);
  }
  // Reached when an integer cast to AudioCodec matches neither enumerator.
  return nullptr;
}

std::unique_ptr<AudioDecoder> AudioFactory::createDecoder(AudioCodec, const std::weak_ptr<ClientMetrics>&) {
  return nullptr;
}

}  // namespace velto::remote
