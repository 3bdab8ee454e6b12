#pragma once

#include <memory>

#include "audio_codec.h"
#include "export.h"

namespace velto::remote {

class ClientMetrics;
class HostMetrics;

// Picks and constructs the audio codec for a codec value; the caller then
// initialises it.
class VELTO_REMOTE_EXPORT AudioFactory {
 public:
  AudioFactory() = delete;

  // A `PCMAudioEncoder` for `kPCM`, an `OpusAudioEncoder` for `kOpus`, else
  // empty.
  static std::unique_ptr<AudioEncoder> createEncoder(AudioCodec codec, const std::weak_ptr<HostMetrics>& metrics);
  // Always empty: the library has no audio decoder.
  static std::unique_ptr<AudioDecoder> createDecoder(AudioCodec codec, const std::weak_ptr<ClientMetrics>& metrics);
};

}  // namespace velto::remote
