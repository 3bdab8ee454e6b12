/*
 * Checks which concrete encoder the factory returns for each codec value, and that it returns null
 * for values without an encoder and for decoder requests. A log capture in each test shows that
 * none of these calls writes a line.
 */
#include "audio_factory.h"

#include <gtest/gtest.h>

#include <memory>

#include "log_capture.h"
#include "opus_audio_encoder.h"
#include "pcm_audio_encoder.h"

namespace velto::remote {
namespace {

TEST(AudioFactoryTest, PicksTheEncoderByCodec) {
  test::LogCapture log;
  const std::weak_ptr<HostMetrics> metrics;
  std::unique_ptr<AudioEncoder> pcm = AudioFactory::createEncoder(AudioCodec::kPCM, metrics);
  std::unique_ptr<AudioEncoder> opus = AudioFactory::createEncoder(AudioCodec::kOpus, metrics);
  // The cast gives null for a null pointer as well as for another type, so one check covers both.
  EXPECT_NE(dynamic_cast<PCMAudioEncoder*>(pcm.get()), nullptr);
  EXPECT_NE(dynamic_cast<OpusAudioEncoder*>(opus.get()), nullptr);
  EXPECT_EQ(AudioFactory::createEncoder(static_cast<AudioCodec>(2), metrics), nullptr);
  EXPECT_EQ(AudioFactory::createEncoder(static_cast<AudioCodec>(0xffffffff), metrics), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(AudioFactoryTest, HasNoDecoder) {
  test::LogCapture log;
  const std::weak_ptr<ClientMetrics> metrics;
  // Casting raw numbers lets the loop include 2, for which the factory has no encoder either.
  for (uint32_t codec : {0u, 1u, 2u}) {
    EXPECT_EQ(AudioFactory::createDecoder(static_cast<AudioCodec>(codec), metrics), nullptr);
  }
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velto::remote
