/*
 * Encodes 16-bit PCM into Opus packets, each in an Audio message of its own. initialize() has to
 * succeed first: when one of its steps fails it drops the codec state, and setBitrate() and
 * encode() then report an invalid state without calling libopus.
 */
#include "opus_audio_encoder.h"

#include <opus.h>

#include <utility>

#include "log.h"

namespace velto::remote {

void OpusEncoderDeleter::operator()(OpusEncoder* encoder) const {
  if (encoder) opus_encoder_destroy(encoder);
}

OpusAudioEncoder::OpusAudioEncoder(std::weak_ptr<HostMetrics> hostMetrics) : metrics(std::move(hostMetrics)) {}

bool OpusAudioEncoder::initialize(const AudioCodecSettings& newSettings) {
  AudioEncoder::initialize(newSettings);
  int error = OPUS_OK;
  // Opus accepts 8, 12, 16, 24 or 48 kHz and one or two channels; other settings end in the error
  // branch below. A repeated call replaces the earlier encoder, so a bitrate set before it has to
  // be set again.
  encoder.reset(opus_encoder_create(static_cast<opus_int32>(settings.sampleRate), static_cast<int>(settings.channels),
                                    OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error));
  if (error < 0) {
    _stub_log(kTagAudio, kLogError, "Failed to create audio encoder, %s", opus_strerror(error));
    encoder.reset();
    return false;
  }
  error = opus_encoder_ctl(encoder.get(), OPUS_SET_INBAND_FEC(1));
  if (error < 0) {
    _stub_log(kTagAudio, kLogError, "Failed to enable FEC, %s", opus_strerror(error));
    encoder.reset();
    return false;
  }
  error = opus_encoder_ctl(encoder.get(), OPUS_SET_PACKET_LOSS_PERC(10));
  if (error < 0) {
    _stub_log(kTagAudio, kLogError, "Failed to set expected packet loss, %s", opus_strerror(error));
    encoder.reset();
    return false;
  }
  return true;
}

bool OpusAudioEncoder::setBitrate(int bitrate) {
  // OPUS_INVALID_STATE is negative, so a missing encoder takes the same error path as a rejected
  // bitrate.
  const int error = encoder ? opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(bitrate)) : OPUS_INVALID_STATE;
  if (error < 0) {
    _stub_log(kTagAudio, kLogError, "Failed to set audio bitrate, %s", opus_strerror(error));
    return false;
  }
  return true;
}

std::unique_ptr<Audio> OpusAudioEncoder::encode(int16_t* pcm, int frameSize) {
  auto audio = std::make_unique<Audio>();
  std::string& bitstream = *audio->mutable_encoded_bitstream();
  bitstream.resize(kMaxPacketBytes);
  // Straight into the message's buffer, then shrunk to the packet: no copy.
  const opus_int32 result =
      encoder ? opus_encode(encoder.get(), pcm, frameSize, reinterpret_cast<unsigned char*>(bitstream.data()),
                            kMaxPacketBytes)
              : OPUS_INVALID_STATE;
  // A frameSize that is not an Opus frame duration also ends here; at 48 kHz, 480 samples per
  // channel make a valid 10 ms frame.
  if (result < 0) {
    _stub_log(kTagAudio, kLogError, "encode failed: %s\n", opus_strerror(result));
    return nullptr;
  }
  bitstream.resize(static_cast<size_t>(result));
  // Numbered only after success, so a failed frame leaves no gap in the sequence.
  audio->set_frame_number(frameCounter++);
  return audio;
}

}  // namespace velto::remote
