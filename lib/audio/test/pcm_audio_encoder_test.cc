/*
 * Checks that the PCM encoder passes samples through unchanged, with the length set by the channel
 * count of the latest initialize. Ramp samples go in, and the payload is compared with bytes built
 * separately by shifting. Further tests cover bitrate calls, which have no effect, and the zero
 * and negative frame sizes.
 */
#include "pcm_audio_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velto::remote {
namespace {

AudioCodecSettings withChannels(uint32_t channels) {
  AudioCodecSettings settings;
  settings.codec = AudioCodec::kPCM;
  settings.channels = channels;
  return settings;
}

std::vector<int16_t> rampSamples(size_t count) {
  std::vector<int16_t> pcm(count);
  // Steps of 0x0303 change both bytes from sample to sample, so lost, repeated or swapped bytes
  // show up. The ramp starts at 258 - 30000 = -29742, and the narrowing wraps it around for long
  // inputs.
  for (size_t i = 0; i < count; ++i) pcm[i] = static_cast<int16_t>(0x0102 + 0x0303 * static_cast<int>(i) - 30000);
  return pcm;
}

// The samples' bytes, little-endian, spelled out rather than copied.
std::string littleEndianBytes(const std::vector<int16_t>& pcm, size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) {
    // The unsigned type keeps the shift free of sign bits. -29742 becomes 0x8BD2 and is written as
    // D2, then 8B.
    const auto value = static_cast<uint16_t>(pcm[i]);
    bytes.push_back(static_cast<char>(value & 0xff));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

class PCMAudioEncoderTest : public ::testing::Test {
 protected:
  PCMAudioEncoder encoder{std::weak_ptr<HostMetrics>()};
};

TEST_F(PCMAudioEncoderTest, CopiesEveryStereoSampleInLittleEndianWithoutFrameNumbers) {
  ASSERT_TRUE(encoder.initialize(withChannels(2)));
  std::vector<int16_t> pcm = rampSamples(2 * 480);
  const std::vector<int16_t> original = pcm;
  for (int frame = 0; frame < 3; ++frame) {
    std::unique_ptr<Audio> audio = encoder.encode(pcm.data(), 480);
    ASSERT_TRUE(audio);
    // 2 channels x 480 samples x 2 bytes.
    EXPECT_EQ(audio->encoded_bitstream().size(), 1920u);
    EXPECT_EQ(audio->encoded_bitstream(), littleEndianBytes(original, 2 * 480));
    EXPECT_EQ(audio->frame_number(), 0u);
  }
  // The encoder takes a non-const pointer, so this confirms that it left the input alone.
  EXPECT_EQ(pcm, original);
}

TEST_F(PCMAudioEncoderTest, SecondInitializeDecidesTheChannelCount) {
  const std::vector<int16_t> pcm = rampSamples(2 * 480);
  ASSERT_TRUE(encoder.initialize(withChannels(2)));
  ASSERT_TRUE(encoder.initialize(withChannels(1)));
  std::vector<int16_t> input = pcm;
  std::unique_ptr<Audio> audio = encoder.encode(input.data(), 480);
  ASSERT_TRUE(audio);
  // After the switch to mono, the same frame size covers 480 of the 960 samples, or 960 bytes.
  EXPECT_EQ(audio->encoded_bitstream(), littleEndianBytes(pcm, 480));
}

TEST_F(PCMAudioEncoderTest, SetBitrateSucceedsAndChangesNothing) {
  ASSERT_TRUE(encoder.initialize(withChannels(2)));
  std::vector<int16_t> pcm = rampSamples(2 * 240);
  // The string is copied because the Audio that owns it is gone at the end of the statement.
  const std::string before = encoder.encode(pcm.data(), 240)->encoded_bitstream();
  for (int bitrate : {0, -1, 8000, 1 << 30}) EXPECT_TRUE(encoder.setBitrate(bitrate));
  EXPECT_EQ(encoder.encode(pcm.data(), 240)->encoded_bitstream(), before);
}

TEST_F(PCMAudioEncoderTest, EmptyAndNegativeFrames) {
  ASSERT_TRUE(encoder.initialize(withChannels(2)));
  std::vector<int16_t> pcm = rampSamples(2);
  // Zero samples are a valid frame with an empty payload, whereas a negative size yields no Audio
  // at all.
  std::unique_ptr<Audio> empty = encoder.encode(pcm.data(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->encoded_bitstream().empty());
  EXPECT_FALSE(encoder.encode(pcm.data(), -1));
}

}  // namespace
}  // namespace velto::remote
