// Audio codec vocabulary and interfaces.
#pragma once

#include <cstdint>
#include <memory>

#include "export.h"
#include "velto_remote.pb.h"

namespace velto::remote {

enum class AudioCodec : uint32_t {
  kPCM = 0,
  kOpus = 1,
};

struct VELTO_REMOTE_EXPORT AudioCodecSettings {
  AudioCodec codec = AudioCodec::kOpus;  // informational; the library does not read it
  uint32_t sampleRate = 48000;
  uint32_t channels = 2;
};

class VELTO_REMOTE_EXPORT AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;

  // Copies the settings; implementations call this body first.
  virtual bool initialize(const AudioCodecSettings& settings);
  // Target bitrate in bit/s; false after an error line.
  virtual bool setBitrate(int bitrate) = 0;
  // Encodes one frame of `frameSize` samples per channel; empty on failure.
  virtual std::unique_ptr<Audio> encode(int16_t* pcm, int frameSize) = 0;

 protected:
  AudioCodecSettings settings;
};

// The client's audio decoder: declared only, so the client can hand out an
// empty pointer to one.
class VELTO_REMOTE_EXPORT AudioDecoder {
 public:
  virtual ~AudioDecoder() = default;
};

}  // namespace velto::remote
