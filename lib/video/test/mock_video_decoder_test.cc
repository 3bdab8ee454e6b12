/*
 * Checks the mock decoder through its return codes, its log lines and the dump file it writes.
 * Each test gets its own temporary directory and log capture from the fixture, and builds frames
 * with a helper that can leave out single parts. Return code 0 means accepted, -1 not a stereo
 * frame, 1 an empty bitstream and 2 no key frame yet. Tests that compare written content let the
 * decoder go out of scope first, so that buffered bytes reach the file.
 */
#include "mock_video_decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

#include "file_probes.h"
#include "log.h"
#include "log_capture.h"
#include "scoped_tmp_dir.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened also reads as an empty string, so an empty result does not prove
// that the file exists.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FrameSpec {
  int views;
  bool leftRgb;
  bool rightRgb;
  std::string bitstream;
  bool keyFrame;
};

// Views without an RGB frame are still added, so a test can have the right number of views with
// one incomplete.
std::unique_ptr<Video> makeFrame(const FrameSpec& spec) {
  auto video = std::make_unique<Video>();
  video->set_encoded_bitstream(spec.bitstream);
  video->set_key_frame(spec.keyFrame);
  for (int i = 0; i < spec.views; ++i) {
    ViewMetadata* view = video->mutable_metadata()->add_views();
    // The flags govern only the first two views; further views get an RGB frame regardless.
    // Touching the mutable field is what makes the sub-message present.
    if ((i == 0 && spec.leftRgb) || (i == 1 && spec.rightRgb) || i > 1) view->mutable_rgb_frame()->set_width(16);
  }
  return video;
}

// A complete stereo frame.
std::unique_ptr<Video> stereoFrame(std::string bitstream, bool keyFrame, int views = 2) {
  return makeFrame({views, true, true, std::move(bitstream), keyFrame});
}

class MockVideoDecoderTest : public ::testing::Test {
 protected:
  fs::path dumpFile() const { return tmp.path() / "output_bitstream.bin"; }

  test::ScopedTmpDir tmp;
  test::LogCapture log;
};

TEST_F(MockVideoDecoderTest, WritesAcceptedBitstreamsBackToBackFromTheFirstKeyFrame) {
  {
    MockVideoDecoder decoder;
    EXPECT_EQ(decoder.decode(stereoFrame("lost", false)), 2);
    EXPECT_TRUE(log.contains(kLogWarn, "First frame should be a key frame to decode."));
    EXPECT_EQ(decoder.decode(stereoFrame("KEY", true)), 0);
    EXPECT_EQ(decoder.decode(stereoFrame("delta1", false)), 0);
    // The explicit length keeps the zero byte inside the payload, which shows that it is written
    // by size and not as a C string. The third view shows that more than two are accepted.
    EXPECT_EQ(decoder.decode(stereoFrame(std::string("d\0x", 3), false, 3)), 0);
    // An empty bitstream is refused even on a key frame, and decoding goes on with the next frame.
    EXPECT_EQ(decoder.decode(stereoFrame("", true)), 1);
    EXPECT_EQ(decoder.decode(stereoFrame("key2", true)), 0);
  }
  // 3 + 6 + 3 + 4 = 16 bytes: the two refused frames leave no trace and no separators are written.
  EXPECT_EQ(readFile(dumpFile()), std::string("KEYdelta1d\0xkey2", 16));
  EXPECT_EQ(log.count("First frame should be a key frame"), 1u);
}

struct RejectCase {
  const char* name;
  FrameSpec frame;
  int result;
  int level;
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const RejectCase& c, std::ostream* out) { *out << c.name; }

class MockVideoDecoderRejectTest : public MockVideoDecoderTest,
                                   public ::testing::WithParamInterface<RejectCase> {};

TEST_P(MockVideoDecoderRejectTest, ReturnsTheCodeOfTheFirstFailedCheckAndWritesNothing) {
  const RejectCase& c = GetParam();
  {
    MockVideoDecoder decoder;
    EXPECT_EQ(decoder.decode(makeFrame(c.frame)), c.result);
  }
  // Exactly one line means that construction logged nothing and that checking stopped at the first
  // failure.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].tag, kTagVideo);
  EXPECT_EQ(log.lines()[0].level, c.level);
  EXPECT_EQ(log.lines()[0].text, c.line);
  EXPECT_EQ(readFile(dumpFile()), "");
}

// Each case also fails every later check, so the order of the checks shows.
// Frames: {views, left rgb_frame, right rgb_frame, bitstream, key_frame}.
INSTANTIATE_TEST_SUITE_P(
    Checks, MockVideoDecoderRejectTest,
    ::testing::Values(
        RejectCase{"NoViews", {0, false, false, "", false}, -1, kLogError, "Invalid number of views (has: 0)"},
        RejectCase{"OneView", {1, false, false, "", false}, -1, kLogError, "Invalid number of views (has: 1)"},
        RejectCase{"NoLeftRgb", {2, false, false, "", false}, -1, kLogError, "Required left RGB frame is missing"},
        RejectCase{"NoRightRgb", {2, true, false, "", false}, -1, kLogError, "Required right RGB frame is missing"},
        RejectCase{"EmptyBitstreamBeforeKeyFrame", {2, true, true, "", false}, 1, kLogWarn,
                   "Unable to decode. Empty encoded buffer provided"},
        RejectCase{"NotAKeyFrame", {2, true, true, "frame", false}, 2, kLogWarn,
                   "First frame should be a key frame to decode."}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return info.param.name; });

// The second frame has a payload and the key flag, so only its missing views can cause the
// refusal. The null pointer is reported in the same way, as zero views.
TEST_F(MockVideoDecoderTest, EmptyPointerAndFrameWithoutMetadataAreNotStereoFrames) {
  MockVideoDecoder decoder;
  EXPECT_EQ(decoder.decode(nullptr), -1);
  auto bare = std::make_unique<Video>();
  bare->set_encoded_bitstream("x");
  bare->set_key_frame(true);
  EXPECT_EQ(decoder.decode(std::move(bare)), -1);
  EXPECT_EQ(log.count("Invalid number of views (has: 0)"), 2u);
}

TEST_F(MockVideoDecoderTest, SecondDecoderTruncatesTheFirstOnesFile) {
  // Larger than the stream's buffer, so the bytes are on disk before the
  // second decoder opens the file.
  const std::string big(1 << 16, 'b');
  MockVideoDecoder first;
  ASSERT_EQ(first.decode(stereoFrame(big, true)), 0);
  ASSERT_EQ(fs::file_size(dumpFile()), big.size());
  // Construction alone empties the file; no frame has to be decoded for that.
  MockVideoDecoder second;
  EXPECT_EQ(fs::file_size(dumpFile()), 0u);
}

TEST_F(MockVideoDecoderTest, InitializeAcceptsOnlyNoneAndKeepsTheDelegateEitherWay) {
  struct Delegate : VideoDecoder::Delegate {};
  auto delegate = std::make_shared<Delegate>();
  MockVideoDecoder decoder;

  VideoCodecSettings settings;
  settings.codec = VideoCodec::kHEVC;
  EXPECT_FALSE(decoder.initialize(settings, delegate));
  EXPECT_TRUE(log.contains(kLogError, "Invalid codec specified"));
  // One reference is the local variable and the other is the decoder's, so the delegate was stored
  // although initialize returned false.
  EXPECT_EQ(delegate.use_count(), 2);

  log.clear();
  settings.codec = VideoCodec::kNone;
  EXPECT_TRUE(decoder.initialize(settings, delegate));
  EXPECT_TRUE(log.lines().empty());
  // Storing the same delegate again replaces the old reference, so the count stays at two.
  EXPECT_EQ(delegate.use_count(), 2);
}

TEST_F(MockVideoDecoderTest, WithoutTemporaryDirectoryStillChecksFrames) {
  const fs::path missing = tmp.path() / "missing";
  // Points the lookup of the temporary directory at a path that does not exist.
  setenv("TMPDIR", missing.c_str(), 1);
  MockVideoDecoder decoder;
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, kLogError);
  // Finding the text at position 0 makes this a prefix test; what follows the bracket is left
  // open.
  EXPECT_EQ(log.lines()[0].text.rfind("Error while reading temporary directory location: (", 0), 0u)
      << log.lines()[0].text;
  // The key frame rule holds without an output file as well.
  EXPECT_EQ(decoder.decode(stereoFrame("frame", false)), 2);
  EXPECT_EQ(decoder.decode(stereoFrame("frame", true)), 0);
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(MockVideoDecoderTest, UnopenableFileIsReportedAndFramesStillAccepted) {
  // A directory under the dump file's name makes opening it for writing fail.
  fs::create_directory(dumpFile());
  MockVideoDecoder decoder;
  EXPECT_TRUE(log.contains(kLogError, "Unable to open output file " + dumpFile().string()));
  EXPECT_EQ(decoder.decode(stereoFrame("frame", true)), 0);
  EXPECT_TRUE(fs::is_directory(dumpFile()));
}

TEST_F(MockVideoDecoderTest, FailedWritesLeaveDecodeResultsUnchanged) {
  // The file can still be created under a limit of zero bytes, so construction reports nothing and
  // only the writes fail.
  test::ScopedFileSizeLimit full(0);  // a full disk
  MockVideoDecoder decoder;
  ASSERT_TRUE(log.lines().empty());
  const std::string big(1 << 16, 'b');
  for (int i = 0; i < 3; ++i) EXPECT_EQ(decoder.decode(stereoFrame(big, true)), 0);
  EXPECT_EQ(fs::file_size(dumpFile()), 0u);
}

TEST_F(MockVideoDecoderTest, TheDumpFileIsPrivateAndNotInherited) {
  // With an empty umask no permission bit is masked out, so the 0600 found below must come from
  // the decoder's own open call. The old mask is restored before any check can leave the test.
  const mode_t savedUmask = ::umask(0);
  MockVideoDecoder decoder;
  ::umask(savedUmask);
  EXPECT_EQ(test::permissionsOf(dumpFile()), 0600u);
  const std::optional<int> flags = test::openFlagsOf(dumpFile());
  ASSERT_TRUE(flags);
  EXPECT_TRUE(*flags & O_CLOEXEC);
}

// The temporary directory is shared: another user may have put a link or a
// file of their own under the dump file's name.
TEST_F(MockVideoDecoderTest, APlantedDumpFileIsRefusedAndLeftAlone) {
  const fs::path victim = tmp.path() / "victim";
  struct Case {
    const char* name;
    std::function<bool()> plant;
    // The file whose content must survive: the link's target in the first case, the dump file
    // itself in the second.
    fs::path untouched;
  } cases[] = {
      {"link", [&] { fs::create_symlink(victim, dumpFile()); return true; }, victim},
      {"another user's file",
       [&] {
         // The temporary stream closes at the end of the statement, so the content is on disk
         // before the file changes owner.
         std::ofstream(dumpFile()) << "precious";
         return test::giveToAnotherUser(dumpFile());
       },
       dumpFile()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    std::ofstream(victim) << "precious";
    // Skipping ends the whole test, but the link case has already run by then.
    if (!c.plant()) GTEST_SKIP() << "cannot give a file to another user here (the tests run as root in CI)";
    {
      MockVideoDecoder decoder;
      EXPECT_TRUE(log.contains(kLogError, "Unable to open output file " + dumpFile().string()));
      EXPECT_EQ(decoder.decode(stereoFrame("frame", true)), 0);
    }
    EXPECT_EQ(readFile(c.untouched), "precious");
    // Removes the link and not its target, which frees the name for the next case.
    fs::remove(dumpFile());
  }
}

}  // namespace
}  // namespace velto::remote
