#pragma once

#include <cstdint>
#include <memory>

#include "audio_codec.h"

struct OpusEncoder;  // libopus

namespace velto::remote {

class HostMetrics;

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* encoder) const;
};

// Compresses each frame into one Opus packet, tuned for low delay and with
// in-band error correction for lossy links. Not thread safe.
class OpusAudioEncoder : public AudioEncoder {
 public:
  // The largest packet that one encode may produce.
  static constexpr int kMaxPacketBytes = 3828;

  explicit OpusAudioEncoder(std::weak_ptr<HostMetrics> metrics);
  ~OpusAudioEncoder() override = default;

  // Replaces the libopus encoder with one for the settings' sample rate and
  // channels; false after an error line, leaving no encoder. Frame numbers
  // keep running across calls.
  bool initialize(const AudioCodecSettings& settings) override;
  bool setBitrate(int bitrate) override;
  // `frameSize` must be a frame duration that Opus accepts at the sample rate
  // (2.5 to 120 ms). The result's `frame_number` counts successful frames.
  std::unique_ptr<Audio> encode(int16_t* pcm, int frameSize) override;

 private:
  friend class OpusAudioEncoderPeer;  // test access to the libopus encoder's settings

  std::weak_ptr<HostMetrics> metrics;  // no audio metrics exist yet
  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder;
  uint64_t frameCounter = 0;
};

}  // namespace velto::remote
