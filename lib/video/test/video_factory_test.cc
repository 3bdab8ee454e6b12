/*
 * Checks which codec values the video factory turns into an encoder or decoder and which it
 * refuses. The parameterised suites feed raw integers through a cast, so values outside the known
 * codecs are tried too. A refusal has to give a null pointer and exactly one error line. The
 * fixture's log capture and temporary directory supply the evidence for each case.
 */
#include "video_factory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "log.h"
#include "log_capture.h"
#include "mock_video_decoder.h"
#include "nvidia/nv_video_encoder.h"
#include "scoped_tmp_dir.h"

namespace velto::remote {
namespace {

constexpr char kUnsupported[] = "Specified VideoCodec is not implemented/supported";

void expectOneUnsupportedLine(const test::LogCapture& log) {
  // The assertion leaves this helper when the count differs, so lines()[0] is never read from an
  // empty log.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].tag, kTagVideo);
  EXPECT_EQ(log.lines()[0].level, kLogError);
  EXPECT_EQ(log.lines()[0].text, kUnsupported);
}

class VideoFactoryTest : public ::testing::Test {
 protected:
  test::ScopedTmpDir tmp;
  test::LogCapture log;
};

// Parameter: the codec's raw value.
class VideoFactoryCodecTest : public VideoFactoryTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_F(VideoFactoryTest, CreatesTheHardwareEncoderOnlyForHEVC) {
  std::unique_ptr<VideoEncoder> encoder = VideoFactory::createEncoder(VideoCodec::kHEVC, std::weak_ptr<HostMetrics>());
  // The cast of a null pointer is null as well, so this one check covers both a missing encoder
  // and one of another type.
  EXPECT_NE(dynamic_cast<NvVideoEncoder*>(encoder.get()), nullptr);
  EXPECT_FALSE(log.contains(kUnsupported));
}

using VideoFactoryRejectedEncoderTest = VideoFactoryCodecTest;

TEST_P(VideoFactoryRejectedEncoderTest, GivesNoEncoderAndLogs) {
  EXPECT_EQ(VideoFactory::createEncoder(static_cast<VideoCodec>(GetParam()), std::weak_ptr<HostMetrics>()), nullptr);
  expectOneUnsupportedLine(log);
}

// kH264 is refused here although the encoder accepts it in its settings.
INSTANTIATE_TEST_SUITE_P(Codecs, VideoFactoryRejectedEncoderTest, ::testing::Values(0u, 1u, 3u, 0xffffffffu));

using VideoFactoryDecoderTest = VideoFactoryCodecTest;

TEST_P(VideoFactoryDecoderTest, GivesTheMockDecoderForEveryKnownCodec) {
  std::unique_ptr<VideoDecoder> decoder =
      VideoFactory::createDecoder(static_cast<VideoCodec>(GetParam()), std::weak_ptr<ClientMetrics>());
  EXPECT_NE(dynamic_cast<MockVideoDecoder*>(decoder.get()), nullptr);
  EXPECT_TRUE(log.lines().empty());
  // No path is passed to the factory, yet the file must appear under the fixture's directory.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "output_bitstream.bin"));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoFactoryDecoderTest, ::testing::Values(0u, 1u, 2u));

using VideoFactoryRejectedDecoderTest = VideoFactoryCodecTest;

TEST_P(VideoFactoryRejectedDecoderTest, GivesNoDecoderAndLogs) {
  EXPECT_EQ(VideoFactory::createDecoder(static_cast<VideoCodec>(GetParam()), std::weak_ptr<ClientMetrics>()), nullptr);
  expectOneUnsupportedLine(log);
  // A refused codec must leave no output file behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "output_bitstream.bin"));
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoFactoryRejectedDecoderTest, ::testing::Values(3u, 0x80000000u, 0xffffffffu));

}  // namespace
}  // namespace velto::remote
