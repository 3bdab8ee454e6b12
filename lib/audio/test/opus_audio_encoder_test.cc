#include "opus_audio_encoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log.h"
#include "log_capture.h"

namespace velto::remote {

// Reads back what the encoder asked of libopus.
class OpusAudioEncoderPeer {
 public:
  // The value that a libopus getter request (OPUS_GET_..._REQUEST) reads,
  // or the request's error.
  static opus_int32 get(OpusAudioEncoder& encoder, int request) {
    opus_int32 value = -1;
    const int error = opus_encoder_ctl(encoder.encoder.get(), request, &value);
    return error == OPUS_OK ? value : error;
  }
};

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAmplitude = 8000;

AudioCodecSettings settingsFor(uint32_t sampleRate, uint32_t channels) {
  AudioCodecSettings settings;
  settings.sampleRate = sampleRate;
  settings.channels = channels;
  return settings;
}

// Interleaved stereo: `leftHz` on the left channel, `rightHz` on the right,
// continuing from sample `start`.
std::vector<int16_t> stereoTones(double leftHz, double rightHz, int sampleRate, int start, int frames) {
  std::vector<int16_t> pcm(2 * static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    // Time comes from the absolute sample index, so consecutive frames join without a phase jump
    // that would spread energy to other frequencies.
    const double t = static_cast<double>(start + i) / sampleRate;
    pcm[2 * i] = static_cast<int16_t>(kAmplitude * std::sin(2 * kPi * leftHz * t));
    pcm[2 * i + 1] = static_cast<int16_t>(kAmplitude * std::sin(2 * kPi * rightHz * t));
  }
  return pcm;
}

struct Tone {
  double amplitude;
  double powerShare;  // of the whole signal's power
};

// Amplitude of the sinusoid at `hz` in `samples` (any phase), by correlation
// over a whole number of its periods.
Tone measureTone(const std::vector<float>& samples, double hz, int sampleRate) {
  // Correlating with both cosine and sine makes the result independent of phase, which matters
  // because the codec delays the signal.
  double inPhase = 0, quadrature = 0, power = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2 * kPi * hz * static_cast<double>(i) / sampleRate;
    inPhase += samples[i] * std::cos(phase);
    quadrature += samples[i] * std::sin(phase);
    power += static_cast<double>(samples[i]) * samples[i];
  }
  const double n = static_cast<double>(samples.size());
  // Over whole periods, a sinusoid of amplitude A gives sums whose root of squares is A x n / 2,
  // so the factor 2 / n restores A.
  const double amplitude = 2 * std::sqrt(inPhase * inPhase + quadrature * quadrature) / n;
  // A sinusoid's mean power is A * A / 2. A pure tone of amplitude 8000 has 32,000,000 both as
  // tone power and as mean power, a share of 1. Silence has no power to divide by and gets share
  // 0.
  return {amplitude, power > 0 ? (amplitude * amplitude / 2) / (power / n) : 0};
}

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

std::unique_ptr<OpusDecoder, OpusDecoderDeleter> makeDecoder(int sampleRate, int channels) {
  int error = OPUS_OK;
  std::unique_ptr<OpusDecoder, OpusDecoderDeleter> decoder(opus_decoder_create(sampleRate, channels, &error));
  // A failed expectation does not stop the test, so the returned pointer can still be null.
  EXPECT_EQ(error, OPUS_OK);
  return decoder;
}

// The vector starts out zeroed. For a zero or negative `frameSize` it still holds one sample per
// channel: -480 with two channels allocates 2 values, where converting -480 to size_t would ask
// for a huge buffer. The encoder still receives the original size.
std::unique_ptr<Audio> encodeSilence(OpusAudioEncoder& encoder, int channels, int frameSize) {
  std::vector<int16_t> pcm(static_cast<size_t>(channels) * (frameSize > 0 ? frameSize : 1));
  return encoder.encode(pcm.data(), frameSize);
}

// Each test gets a fresh fixture, so frame numbers start at 0 and the log starts empty. `log` is
// declared first and therefore outlives the encoder.
class OpusAudioEncoderTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  OpusAudioEncoder encoder{std::weak_ptr<HostMetrics>()};
};

TEST_F(OpusAudioEncoderTest, DecodedPacketsGiveBackEachChannelsTone) {
  // Of 50 frames of 10 ms, the first 10 are dropped, which leaves 40 x 480 = 19200 samples per
  // channel. That is 176 periods of 440 Hz and 400 periods of 1000 Hz.
  constexpr int kRate = 48000, kFrame = 480, kFrames = 50, kWarmUp = 10;
  ASSERT_TRUE(encoder.initialize(settingsFor(kRate, 2)));
  auto decoder = makeDecoder(kRate, 2);
  std::vector<float> left, right;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<int16_t> pcm = stereoTones(440, 1000, kRate, f * kFrame, kFrame);
    std::unique_ptr<Audio> audio = encoder.encode(pcm.data(), kFrame);
    ASSERT_TRUE(audio);
    const std::string& packet = audio->encoded_bitstream();
    ASSERT_GT(packet.size(), 0u);
    ASSERT_LE(packet.size(), static_cast<size_t>(OpusAudioEncoder::kMaxPacketBytes));

    // The buffer holds both channels, while the size passed to and returned by the decoder counts
    // samples per channel.
    std::vector<int16_t> decoded(2 * kFrame);
    ASSERT_EQ(opus_decode(decoder.get(), reinterpret_cast<const unsigned char*>(packet.data()),
                          static_cast<opus_int32>(packet.size()), decoded.data(), kFrame, 0),
              kFrame);
    // Warm-up frames are still encoded and decoded, because both sides carry state from packet to
    // packet. Only their samples are left out of the measurement.
    if (f < kWarmUp) continue;
    for (int i = 0; i < kFrame; ++i) {
      left.push_back(decoded[2 * i]);
      right.push_back(decoded[2 * i + 1]);
    }
  }
  // 0.4 s: whole periods of both tones, so they do not leak into each other.
  const struct {
    const char* channel;
    const std::vector<float>& samples;
    double ownHz, otherHz;
  } checks[] = {{"left", left, 440, 1000}, {"right", right, 1000, 440}};
  for (const auto& c : checks) {
    SCOPED_TRACE(c.channel);
    const Tone own = measureTone(c.samples, c.ownHz, kRate);
    // Lossy coding may move the amplitude by 20 percent, so 6400 to 9600 passes.
    EXPECT_NEAR(own.amplitude, kAmplitude, 0.2 * kAmplitude);
    EXPECT_GT(own.powerShare, 0.9);
    // Swapped channels would put the power in the other tone. Channels mixed equally would give
    // each tone a share near 0.5, failing this bound and the one above.
    EXPECT_LT(measureTone(c.samples, c.otherHz, kRate).powerShare, 0.05);
  }
}

// In-band error correction, tuned for the expected loss, on every encoder
// that initialize makes; a new one replaces the old with the same settings.
TEST_F(OpusAudioEncoderTest, EachEncoderHasInBandFecForTenPercentLoss) {
  const struct {
    uint32_t sampleRate, channels;
  } settings[] = {{48000, 2}, {16000, 1}, {48000, 1}};
  constexpr int fec = OPUS_GET_INBAND_FEC_REQUEST;
  constexpr int loss = OPUS_GET_PACKET_LOSS_PERC_REQUEST;
  for (const auto& s : settings) {
    SCOPED_TRACE(std::to_string(s.sampleRate) + " Hz, " + std::to_string(s.channels) + " channels");
    ASSERT_TRUE(encoder.initialize(settingsFor(s.sampleRate, s.channels)));
    EXPECT_EQ(OpusAudioEncoderPeer::get(encoder, fec), 1);
    EXPECT_EQ(OpusAudioEncoderPeer::get(encoder, loss), 10);
    // A bitrate change leaves them be.
    ASSERT_TRUE(encoder.setBitrate(32000));
    EXPECT_EQ(OpusAudioEncoderPeer::get(encoder, fec), 1);
    EXPECT_EQ(OpusAudioEncoderPeer::get(encoder, loss), 10);
  }
}

TEST_F(OpusAudioEncoderTest, FrameNumbersCountOnlySuccessfulFramesAcrossReinitialization) {
  ASSERT_TRUE(encoder.initialize(settingsFor(48000, 2)));
  std::vector<uint64_t> numbers;
  // The buffer is sized for stereo even after the switch to mono, when the encoder reads just half
  // of it.
  auto encodeFrame = [&](int frameSize) {
    std::unique_ptr<Audio> audio = encodeSilence(encoder, 2, frameSize);
    if (audio) numbers.push_back(audio->frame_number());
    return audio != nullptr;
  };
  EXPECT_TRUE(encodeFrame(480));
  // 100 samples at 48 kHz last about 2.08 ms, which is no Opus duration. The next good frame gets
  // number 1, so the failure used none up.
  EXPECT_FALSE(encodeFrame(100));
  EXPECT_TRUE(encodeFrame(480));
  EXPECT_TRUE(encodeFrame(960));
  ASSERT_TRUE(encoder.initialize(settingsFor(48000, 1)));
  EXPECT_TRUE(encodeFrame(480));
  EXPECT_EQ(numbers, (std::vector<uint64_t>{0, 1, 2, 3}));
}

struct FrameSizeCase {
  uint32_t sampleRate;
  int frameSize;
  bool accepted;
};

// GoogleTest finds this overload through the namespace of the type and uses it to describe the
// parameter in its output.
void PrintTo(const FrameSizeCase& c, std::ostream* out) {
  *out << c.frameSize << " samples at " << c.sampleRate << " Hz";
}

class OpusFrameSizeTest : public OpusAudioEncoderTest, public ::testing::WithParamInterface<FrameSizeCase> {};

TEST_P(OpusFrameSizeTest, AcceptsOnlyOpusFrameDurations) {
  const FrameSizeCase& c = GetParam();
  ASSERT_TRUE(encoder.initialize(settingsFor(c.sampleRate, 2)));
  std::unique_ptr<Audio> audio = encodeSilence(encoder, 2, c.frameSize);
  if (!c.accepted) {
    EXPECT_FALSE(audio);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].tag, kTagAudio);
    EXPECT_EQ(log.lines()[0].level, kLogError);
    // This text ends in its own newline, unlike the lines for a failed creation or bitrate.
    EXPECT_EQ(log.lines()[0].text, "encode failed: invalid argument\n");
    return;
  }
  ASSERT_TRUE(audio);
  EXPECT_TRUE(log.lines().empty());
  const std::string& packet = audio->encoded_bitstream();
  // Reads the duration from the packet's header without decoding, in samples per channel at the
  // given rate.
  EXPECT_EQ(opus_packet_get_nb_samples(reinterpret_cast<const unsigned char*>(packet.data()),
                                       static_cast<opus_int32>(packet.size()), static_cast<opus_int32>(c.sampleRate)),
            c.frameSize);
}

// At 48 kHz the accepted sizes are 2.5, 5, 10, 20, 60 and 120 ms. 479 and 481 miss 10 ms by one
// sample, and 1440 is 30 ms, which lies within the range but is not an Opus duration. 480 samples
// pass at 48 kHz yet fail at 16 kHz, where they also last 30 ms.
INSTANTIATE_TEST_SUITE_P(Durations, OpusFrameSizeTest,
                         ::testing::Values(FrameSizeCase{48000, 120, true}, FrameSizeCase{48000, 240, true},
                                           FrameSizeCase{48000, 480, true}, FrameSizeCase{48000, 960, true},
                                           FrameSizeCase{48000, 2880, true}, FrameSizeCase{48000, 5760, true},
                                           FrameSizeCase{16000, 160, true}, FrameSizeCase{48000, 0, false},
                                           FrameSizeCase{48000, -480, false}, FrameSizeCase{48000, 100, false},
                                           FrameSizeCase{48000, 479, false}, FrameSizeCase{48000, 481, false},
                                           FrameSizeCase{48000, 1440, false}, FrameSizeCase{16000, 480, false}));

TEST_F(OpusAudioEncoderTest, FailedCreationLeavesNoEncoderUntilAGoodInitialize) {
  // Each row breaks one rule: 44100 is not an Opus sample rate, and libopus takes one or two
  // channels.
  const struct {
    uint32_t sampleRate, channels;
  } bad[] = {{44100, 2}, {48000, 3}, {48000, 0}};
  for (const auto& b : bad) {
    // The encode and bitrate attempts of the previous round log as well, so the count of one needs
    // an empty log.
    log.clear();
    EXPECT_FALSE(encoder.initialize(settingsFor(b.sampleRate, b.channels)));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "Failed to create audio encoder, invalid argument");
    EXPECT_EQ(log.lines()[0].level, kLogError);
    EXPECT_FALSE(encodeSilence(encoder, 2, 480));
    EXPECT_FALSE(encoder.setBitrate(64000));
  }
  ASSERT_TRUE(encoder.initialize(settingsFor(48000, 2)));
  std::unique_ptr<Audio> audio = encodeSilence(encoder, 2, 480);
  ASSERT_TRUE(audio);
  // The failed encodes above did not advance the counter.
  EXPECT_EQ(audio->frame_number(), 0u);
  EXPECT_TRUE(encoder.setBitrate(64000));
}

TEST_F(OpusAudioEncoderTest, BeforeInitializeEncodeAndSetBitrateFailWithTheirLines) {
  EXPECT_FALSE(encodeSilence(encoder, 2, 480));
  EXPECT_FALSE(encoder.setBitrate(64000));
  EXPECT_TRUE(log.contains(kLogError, "encode failed: "));
  EXPECT_TRUE(log.contains(kLogError, "Failed to set audio bitrate, "));
}

TEST_F(OpusAudioEncoderTest, BitrateShapesThePacketsAndABadOneChangesNothing) {
  // A frame lasts 20 ms, so 16000 bit/s allows about 40 bytes per packet and 256000 bit/s about
  // 640. The factor of 4 checked below leaves wide room around that nominal ratio of 16.
  constexpr int kRate = 48000, kFrame = 960;
  ASSERT_TRUE(encoder.initialize(settingsFor(kRate, 2)));
  int start = 0;
  // `start` runs on across calls, so the tones stay continuous over all the measurements. A fatal
  // assertion cannot be used in a lambda that returns a value, so a failed encode returns 0
  // instead.
  auto meanPacketBytes = [&] {
    size_t total = 0;
    for (int f = 0; f < 20; ++f, start += kFrame) {
      std::vector<int16_t> pcm = stereoTones(440, 1000, kRate, start, kFrame);
      std::unique_ptr<Audio> audio = encoder.encode(pcm.data(), kFrame);
      if (!audio) return 0.0;
      total += audio->encoded_bitstream().size();
    }
    return total / 20.0;
  };
  ASSERT_TRUE(encoder.setBitrate(16000));
  const double low = meanPacketBytes();
  ASSERT_TRUE(encoder.setBitrate(256000));
  const double high = meanPacketBytes();
  EXPECT_GT(high, 4 * low);

  EXPECT_FALSE(encoder.setBitrate(0));
  // The count of one also shows that the earlier encodes and accepted bitrates logged nothing.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "Failed to set audio bitrate, invalid argument");
  // Packets near the 16000 bit/s size would be below a quarter of `high`, so this bound tells a
  // kept bitrate from a lost one.
  EXPECT_GT(meanPacketBytes(), 0.75 * high);
}

}  // namespace
}  // namespace velto::remote
