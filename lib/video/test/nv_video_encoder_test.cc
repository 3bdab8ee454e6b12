// NvVideoEncoder driven through its interface, on the GPU stand-in, with a
// renderer fixture on the other side of the two timeline semaphores.
#include "nvidia/nv_video_encoder.h"

#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_probes.h"
#include "log.h"
#include "log_capture.h"
#include "null_metrics.h"
#include "nvidia/nvenc_exception.h"
#include "renderer_fixture.h"
#include "scoped_tmp_dir.h"
#include "standin_bitstream.h"
#include "standin_control.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Upper bound for each blocking wait in these tests. A passing run returns as soon as the awaited
// event arrives, so the value costs nothing then; its purpose is to turn a deadlock into a failed
// expectation.
constexpr std::chrono::seconds kHangGuard{30};
// makeMetadata adds the frame id to this, so frame 2 is displayed at 123456791. The
// FrameFailureTest table spells that sum out as literal text, so changing this constant means
// changing those rows too.
constexpr uint64_t kDisplayTimeNs = 123456789;

// Sets or unsets one environment variable for its lifetime.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope instead of setting it. An object local to a
  // test body is gone before TearDown runs, so whatever the encoder should read from the
  // environment must be read while that object is still alive.
  ScopedEnv(const char* name, const char* value) : name(name) {
    // The old value is copied into a string at once, because the pointer that getenv returns may
    // no longer be valid after the setenv or unsetenv below.
    if (const char* old = std::getenv(name)) saved = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (saved)
      setenv(name.c_str(), saved->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name;
  // Stays empty when the variable did not exist before, which lets the destructor tell "unset it
  // again" from "put the old text back".
  std::optional<std::string> saved;
};

// The application's side: the delegate and the host metrics, recording what
// reaches them in one sequence ("start 3", "end 3", "video 3", "empty"), and
// a client's decoder following the delivered stream.
class Recorder : public VideoEncoder::Delegate, public NullHostMetrics {
 public:
  // One call of onFrameEncoded. `video` is null for a frame that was given up, while `userData` is
  // kept in both cases, so a test can check that the caller's pointer comes back even on failure.
  struct Delivery {
    std::unique_ptr<Video> video;
    void* userData;
  };

  // The event, the stream check and the delivery are recorded under one lock, with the delivery
  // last before the notification. A test woken by waitForDeliveries therefore finds the matching
  // entries in eventLog and streamErrors already there.
  void onFrameEncoded(std::unique_ptr<Video> video, void* userData) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(video ? "video " + std::to_string(video->metadata().rendered_frame_id()) : "empty");
    // Must come before the move into `deliveries` below, which leaves `video` null.
    if (video) follow(*video);
    deliveries.push_back({std::move(video), userData});
    changed.notify_all();
  }
  void FrameEncodeStart(RenderedFrameId id) override { record("start " + std::to_string(get(id))); }
  void FrameEncodeEnd(RenderedFrameId id) override { record("end " + std::to_string(get(id))); }

  // Returns at once when enough deliveries have already arrived, so a result that came before the
  // call is not missed. False means that the hang guard ran out.
  bool waitForDeliveries(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kHangGuard, [&] { return deliveries.size() >= count; });
  }
  size_t deliveryCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return deliveries.size();
  }
  // The video of delivery `index` (null for an empty result).
  const Video* video(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    // Null stands both for an empty result and for an index that has not arrived, so callers check
    // the delivery count first. The pointer stays valid while the recorder lives: entries are not
    // erased, and growth of the vector moves the owning pointers but not the videos.
    return index < deliveries.size() ? deliveries[index].video.get() : nullptr;
  }
  void* userData(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    // Unlike video(), an index that has not arrived throws std::out_of_range here, which gtest
    // reports as a failure of the test.
    return deliveries.at(index).userData;
  }
  std::vector<std::string> eventLog() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  // What a decoder could not follow in the delivered stream.
  std::vector<std::string> streamErrors() {
    std::lock_guard<std::mutex> lock(mutex);
    return refusals;
  }

 private:
  void record(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
  // Called with `mutex` held.
  void follow(const Video& video) {
    // Parses one delivered frame and feeds its pictures to `stream`, which is kept across frames,
    // so each picture is judged in the context of the ones delivered before it. Frames that were
    // given up do not come through here.
    const std::string& bytes = video.encoded_bitstream();
    std::vector<standin::EncodedPicture> pictures;
    std::string error;
    // The short circuit keeps pictures of a bitstream that failed to parse away from the follower.
    // `error` then holds the text of whichever step refused.
    if (!standin::parseBitstream(bytes.data(), bytes.size(), pictures, &error) || !stream.follow(pictures, &error))
      refusals.push_back("frame " + std::to_string(video.metadata().rendered_frame_id()) + ": " + error);
  }

  // Guards every field below. Results may arrive on a different thread from the one on which the
  // test reads, so the accessors take it as well and hand out copies or stable pointers.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;
  std::vector<std::string> events;
  standin::StreamFollower stream;
  std::vector<std::string> refusals;
};

// The id ends up in the metadata twice, as the frame id and as an offset of the display time: id 2
// gives 123456789 + 2 = 123456791. The number of views matters to the raw frame dump tests, which
// expect frames with exactly two views to be written.
std::unique_ptr<Metadata> makeMetadata(uint64_t id, int views = 1) {
  auto metadata = std::make_unique<Metadata>();
  metadata->set_rendered_frame_id(id);
  metadata->mutable_display_time()->set_timepoint_ns(kDisplayTimeNs + id);
  for (int i = 0; i < views; i++) metadata->add_views();
  return metadata;
}

// A recognisable pointer that is compared but not dereferenced: id 2 gives 0x1002. The offset
// keeps it apart from null, so a user pointer lost on the way shows up as a mismatch.
void* tagOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x1000 + id)); }

// Uses EXPECT because gtest's ASSERT macros can only return from void functions. After a parse
// error the caller still gets whatever is in the vector, so the size needs its own check.
std::vector<standin::EncodedPicture> picturesOf(const std::string& bitstream) {
  std::vector<standin::EncodedPicture> pictures;
  std::string error;
  EXPECT_TRUE(standin::parseBitstream(bitstream.data(), bitstream.size(), pictures, &error)) << error;
  return pictures;
}

// The one picture of a delivered frame.
standin::EncodedPicture pictureOf(const Video* video) {
  // Reports the failure and returns a default picture, so that a caller comparing field after
  // field gets failed expectations and not a null dereference.
  if (video == nullptr) {
    ADD_FAILURE() << "no video";
    return {};
  }
  const std::vector<standin::EncodedPicture> pictures = picturesOf(video->encoded_bitstream());
  EXPECT_EQ(pictures.size(), 1u);
  return pictures.empty() ? standin::EncodedPicture{} : pictures[0];
}

// A file that cannot be opened reads as an empty string. Comparing the result with non-empty
// expected contents therefore also covers a missing file.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The defaults give a small HEVC stream with a maximum scale of 1, so the first frame is encoded
// at the input size of 64 x 32. Most tests override just the argument that they are about.
VideoCodecSettings makeSettings(uint32_t width = 64, uint32_t height = 32, float maxScale = 1.0f,
                                VideoCodec codec = VideoCodec::kHEVC) {
  VideoCodecSettings settings;
  settings.codec = codec;
  settings.width = width;
  settings.height = height;
  settings.maxResolutionScale = maxScale;
  return settings;
}

class NvVideoEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::reset();
    savedDefaultBitrate = VideoEncoder::default_bitrate;
  }

  // Every test ends with every driver object released and no misuse.
  void TearDown() override {
    // The encoder goes first, while the renderer still exists on the other side of the shared
    // images and semaphores. The counts below are read only after both are gone. For tests that
    // destroyed the encoder themselves this is a no-op.
    encoder.reset();
    renderer.reset();
    VideoEncoder::default_bitrate = savedDefaultBitrate;
    const standin::LiveObjects live = standin::liveObjects();
    EXPECT_EQ(live.contexts, 0);
    EXPECT_EQ(live.externalMemories, 0);
    EXPECT_EQ(live.deviceAllocations, 0);
    EXPECT_EQ(live.hostAllocations, 0);
    EXPECT_EQ(live.semaphores, 0);
    EXPECT_EQ(live.events, 0);
    EXPECT_EQ(live.heldDescriptors, 0);
    EXPECT_EQ(live.encoderSessions, 0);
    EXPECT_EQ(live.registeredResources, 0);
    EXPECT_EQ(live.mappedResources, 0);
    EXPECT_EQ(live.bitstreamBuffers, 0);
    EXPECT_EQ(live.lockedBitstreams, 0);
    // Destroyed sessions remain listed, with what they still owned when they were closed. The live
    // counts above cannot show order; these fields require resources to be unmapped and
    // unregistered, and buffers freed, before the session itself goes.
    for (const standin::EncoderSessionInfo& session : standin::encoderSessions()) {
      EXPECT_TRUE(session.destroyed);
      EXPECT_EQ(session.registeredAtDestroy, 0u);
      EXPECT_EQ(session.mappedAtDestroy, 0u);
      EXPECT_EQ(session.bitstreamBuffersAtDestroy, 0u);
    }
    EXPECT_THAT(standin::violations(), IsEmpty());
    EXPECT_THAT(recorder->streamErrors(), IsEmpty());
  }

  // The recorder is passed in both roles, as host metrics to the constructor and as delegate to
  // initialize, which is how both kinds of event land in one sequence. On a repeated call the new
  // encoder is constructed before the assignment destroys the old one.
  bool initialize(const VideoCodecSettings& settings, const uint8_t* gpuUuid = nullptr) {
    encoder = std::make_unique<NvVideoEncoder>(recorder);
    return encoder->initialize(settings, recorder, gpuUuid);
  }

  bool importTargets(size_t images, uint32_t width, uint32_t height) {
    // On a repeated call this destroys the earlier renderer while the encoder still holds its
    // imports. They are released by the importVulkanTargets call below, as
    // RepeatedImportReleasesTheEarlierOne checks.
    renderer = std::make_unique<standin::RendererFixture>(width, height, images);
    int renderDone = renderer->exportRenderDone();
    int presentDone = renderer->exportPresentDone();
    const bool imported = encoder->importVulkanTargets(renderer->exportTargets(), renderDone, presentDone);
    // The call takes the semaphore descriptors by reference and sets each to -1 once it has taken
    // it over. These checks assume a successful import, so the failure tests call
    // importVulkanTargets directly.
    EXPECT_EQ(renderDone, -1);
    EXPECT_EQ(presentDone, -1);
    return imported;
  }

  // Gives the images the same size as the codec settings. A failed ASSERT here leaves only this
  // helper, and the calling test carries on with its next statement.
  void start(const VideoCodecSettings& settings = makeSettings(), size_t images = 2) {
    ASSERT_TRUE(initialize(settings));
    ASSERT_TRUE(importTargets(images, settings.width, settings.height));
  }

  // Renders frame `id` into image `index`, encodes it and waits for its
  // result. A frame that failed hands its empty result over after the frame
  // lock is released, so encode may return before it arrives.
  const Video* encodeFrame(size_t index, uint64_t id, int views = 1) {
    // The pixels must be written before the semaphore is advanced, since value `id` tells the GPU
    // that the image is finished and may be read. The id also seeds the contents, so frames differ
    // in their digests.
    renderer->fill(index, static_cast<uint32_t>(id));
    // Advanced before encode because, without pipelining, encode blocks until the frame is
    // delivered and nobody else would advance it. Ids have to rise from call to call, as they
    // serve as values of a timeline semaphore.
    renderer->advanceRenderDone(id);
    const size_t before = recorder->deliveryCount();
    EXPECT_EQ(encoder->encode(index, makeMetadata(id, views), tagOf(id)), 0);
    EXPECT_TRUE(recorder->waitForDeliveries(before + 1));
    // Exactly one more result, so the helper must not be used while another frame is still in
    // flight.
    EXPECT_EQ(recorder->deliveryCount(), before + 1);
    return recorder->video(before);
  }

  // Expects a single session since the last reset, with closed ones counted too. The result is a
  // snapshot, so call it again after a reconfiguration to see the new parameters.
  standin::EncoderSessionInfo session() {
    const std::vector<standin::EncoderSessionInfo> sessions = standin::encoderSessions();
    EXPECT_EQ(sessions.size(), 1u);
    return sessions.empty() ? standin::EncoderSessionInfo{} : sessions.back();
  }

  // Declared first and so destroyed last, which keeps the capture in place while the other members
  // are torn down.
  test::LogCapture log;
  // Shared with the encoder, but also held here so that TearDown can still ask for stream errors
  // after the encoder is gone.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<standin::RendererFixture> renderer;
  std::unique_ptr<NvVideoEncoder> encoder;
  uint32_t savedDefaultBitrate = 0;
};

// --- construction ---------------------------------------------------------

struct BehaviourCase {
  // A null `value` means that the variable is unset for the case; ScopedEnv and the expected error
  // text both allow for that.
  const char* variable;
  const char* value;
  const char* expectedLine;  // the info line that states the outcome
  bool unknown;              // whether the value is reported as unknown
};

class BehaviourVariableTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<BehaviourCase> {};

TEST_P(BehaviourVariableTest, ReadsZeroOrOneAndReportsOtherValues) {
  const BehaviourCase& c = GetParam();
  ScopedEnv variable(c.variable, c.value);
  // Constructing the encoder is all that is needed, because the variables are read and reported
  // there, not in initialize. The object must come after `variable`, or it would see the
  // surrounding environment.
  NvVideoEncoder constructed{std::weak_ptr<HostMetrics>()};
  EXPECT_TRUE(log.contains(kLogInfo, c.expectedLine)) << c.expectedLine;
  // For the first row this builds "Unknown VX_VIDEO_ENCODER_ZEROCOPY: yes". The line is looked for
  // in every case, and rows with an accepted or unset value require it to be absent.
  const std::string unknown = std::string("Unknown ") + c.variable + ": " + (c.value ? c.value : "");
  EXPECT_EQ(log.contains(kLogError, unknown), c.unknown);
  EXPECT_EQ(log.count("Supported values: 0 or 1."), c.unknown ? 1u : 0u);
}

// An unknown value falls back to what an unset variable gives, and the two defaults are opposite:
// "yes" leaves zero-copy enabled, while "2" leaves pipelining disabled.
INSTANTIATE_TEST_SUITE_P(
    Variables, BehaviourVariableTest,
    ::testing::Values(BehaviourCase{"VX_VIDEO_ENCODER_ZEROCOPY", "yes", "zero-copy behavior is enabled", true},
                      BehaviourCase{"VX_VIDEO_ENCODER_ZEROCOPY", "", "zero-copy behavior is enabled", false},
                      BehaviourCase{"VX_VIDEO_ENCODER_ZEROCOPY", nullptr, "zero-copy behavior is enabled", false},
                      BehaviourCase{"VX_VIDEO_ENCODER_ZEROCOPY", "0", "zero-copy behavior is disabled", false},
                      BehaviourCase{"VX_VIDEO_ENCODER_ZEROCOPY", "1", "zero-copy behavior is enabled", false},
                      BehaviourCase{"VX_ENCODER_PIPELINING", "1", "encoder pipelining behavior is enabled", false},
                      BehaviourCase{"VX_ENCODER_PIPELINING", "2", "encoder pipelining behavior is disabled", true},
                      BehaviourCase{"VX_ENCODER_PIPELINING", nullptr, "encoder pipelining behavior is disabled",
                                    false}));

// The destructor has to cope with an encoder that got no further than its constructor. TearDown
// then confirms that no driver object is left over either.
TEST_F(NvVideoEncoderTest, DestroyingAnUninitializedEncoderTouchesNothing) {
  encoder = std::make_unique<NvVideoEncoder>(recorder);
  encoder.reset();
  EXPECT_THAT(standin::encoderSessions(), IsEmpty());
}

// --- initialize -----------------------------------------------------------

TEST_F(NvVideoEncoderTest, InitializeReportsDriverAndGpu) {
  ASSERT_TRUE(initialize(makeSettings()));
  EXPECT_TRUE(log.contains(kLogInfo, "CUDA driver version: 12.2"));
  EXPECT_TRUE(log.contains(kLogInfo, "GPU in use: " + standin::deviceName(0)));
  EXPECT_TRUE(log.contains(kLogInfo, "CUDA API version: 3.2"));
  EXPECT_EQ(encoder->getSystemInfo(), standin::deviceName(0));
  EXPECT_EQ(encoder->getBitrate(), 20000000u);
  // The statistics read as zero until a frame has been encoded.
  const EncoderFrameStats stats = encoder->getLastFrameStats();
  EXPECT_EQ(stats.encodeStartToEncodeEndMs, 0.0f);
}

// The last of three devices is asked for, so an encoder that ignored the UUID and took device 0
// would report the wrong name.
TEST_F(NvVideoEncoderTest, InitializeChoosesTheGpuByUuid) {
  standin::setDeviceCount(3);
  const std::array<uint8_t, 16> uuid = standin::deviceUuid(2);
  ASSERT_TRUE(initialize(makeSettings(), uuid.data()));
  EXPECT_EQ(encoder->getSystemInfo(), standin::deviceName(2));
}

TEST_F(NvVideoEncoderTest, InitializeWithoutMatchingGpuFails) {
  standin::setDeviceCount(2);
  std::array<uint8_t, 16> uuid = standin::deviceUuid(1);
  // Changes just the last of the 16 bytes of a real device's UUID, so a comparison that stopped
  // early would accept device 1.
  uuid[15] ^= 0xff;
  EXPECT_FALSE(initialize(makeSettings(), uuid.data()));
  EXPECT_TRUE(log.contains(kLogError, "Cannot find suitable GPU"));
  EXPECT_EQ(standin::liveObjects().contexts, 0);

  standin::setDeviceCount(0);
  // Both halves expect the same message. Without the clear, the line from the first half would
  // satisfy the second check.
  log.clear();
  EXPECT_FALSE(initialize(makeSettings()));
  EXPECT_TRUE(log.contains(kLogError, "Cannot find suitable GPU"));
}

// The API version line is logged once the context exists, so finding it next to the codec error
// fixes the order: context first, then the codec check. The context therefore has to be released
// on this error path, while no session was opened yet.
TEST_F(NvVideoEncoderTest, InitializeRejectsNoCodecAfterCreatingTheContext) {
  EXPECT_FALSE(initialize(makeSettings(64, 32, 1.0f, VideoCodec::kNone)));
  EXPECT_TRUE(log.contains(kLogError, "Invalid codec specified"));
  EXPECT_TRUE(log.contains(kLogInfo, "CUDA API version: 3.2"));
  EXPECT_EQ(standin::liveObjects().contexts, 0);
  EXPECT_THAT(standin::encoderSessions(), IsEmpty());
}

TEST_F(NvVideoEncoderTest, InitializeLeavesNoContextCurrentOnTheCallingThread) {
  start();
  EXPECT_NE(encodeFrame(0, 1), nullptr);
  // The owner destroys the encoder on another thread while this one, which
  // initialised it, lives on: it must not be left current on the destroyed
  // context (the stand-in notes that in TearDown).
  std::thread([&] { encoder.reset(); }).join();
}

// Refusing the second call is not enough: the frame encoded afterwards shows that the refusal left
// the running session and its imported targets alone.
TEST_F(NvVideoEncoderTest, SecondInitializeIsRefusedWhileRunning) {
  start();
  EXPECT_FALSE(encoder->initialize(makeSettings(), recorder, nullptr));
  EXPECT_TRUE(log.contains(kLogError, "Encoder is already initialized"));
  EXPECT_NE(encodeFrame(0, 1), nullptr);
}

// A failure injected into one stand-in call, and the error line it must reach.
struct InjectedFailure {
  const char* name;
  const char* function;
  int result;
  const char* expectedLine;
  // Looked at by FrameFailureTest alone. The initialize and raw dump tables leave it at false, and
  // in the raw dump cases the frame is delivered all the same.
  bool delivered = false;  // while encoding: the frame still reaches the delegate with a Video
};

// gtest accepts letters, digits and underscores in a parameterised test's name and wants names to
// be unique within the suite, which the `name` column has to respect.
std::string caseName(const ::testing::TestParamInfo<InjectedFailure>& info) { return info.param.name; }

class InitializeFailureTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<InjectedFailure> {};

TEST_P(InitializeFailureTest, LogsTheLineAndLeavesNothingBehind) {
  const InjectedFailure& c = GetParam();
  standin::failCall(c.function, c.result, -1);
  // A UUID is passed so that the device search has one to compare with, which the cuDeviceGetUuid
  // row relies on to reach its call.
  const std::array<uint8_t, 16> uuid = standin::deviceUuid(0);
  EXPECT_FALSE(initialize(makeSettings(), uuid.data()));
  EXPECT_TRUE(log.contains(kLogError, c.expectedLine)) << c.expectedLine;
  EXPECT_EQ(standin::liveObjects().contexts, 0);
  EXPECT_EQ(standin::liveObjects().encoderSessions, 0);
  // After a failed initialize the encoder object still exists and must refuse frames with -1, as
  // there is no session behind it.
  EXPECT_EQ(encoder->encode(0, makeMetadata(1), nullptr), -1);
}

// Rows follow the course of initialize, from loading CUDA to opening and configuring the NVENC
// session. CUDA errors are matched by their symbolic name. NVENC errors are matched by number, for
// example 6 for NV_ENC_ERR_INVALID_PTR, with the match ending before the descriptive text.
INSTANTIATE_TEST_SUITE_P(
    Calls, InitializeFailureTest,
    ::testing::Values(InjectedFailure{"cuInit", "cuInit", standin::kCudaErrorNoDevice,
                                      "Unable to init CUDA (CUDA_ERROR_NO_DEVICE)"},
                      InjectedFailure{"cuDriverGetVersion", "cuDriverGetVersion", standin::kCudaErrorInvalidValue,
                                      "Unable to get CUDA driver version (CUDA_ERROR_INVALID_VALUE)"},
                      InjectedFailure{"cuDeviceGetCount", "cuDeviceGetCount", standin::kCudaErrorInvalidValue,
                                      "Cannot get device count (CUDA_ERROR_INVALID_VALUE)"},
                      InjectedFailure{"cuDeviceGet", "cuDeviceGet", standin::kCudaErrorInvalidDevice,
                                      "Cannot get device (CUDA_ERROR_INVALID_DEVICE)"},
                      InjectedFailure{"cuDeviceGetUuid", "cuDeviceGetUuid", standin::kCudaErrorInvalidDevice,
                                      "Cannot get device UUID (CUDA_ERROR_INVALID_DEVICE)"},
                      InjectedFailure{"cuDeviceGetName", "cuDeviceGetName", standin::kCudaErrorInvalidValue,
                                      "Cannot get device name (CUDA_ERROR_INVALID_VALUE)"},
                      InjectedFailure{"cuCtxCreate", "cuCtxCreate_v2", standin::kCudaErrorOutOfMemory,
                                      "Cannot create CUDA context (CUDA_ERROR_OUT_OF_MEMORY)"},
                      InjectedFailure{"cuCtxGetApiVersion", "cuCtxGetApiVersion", standin::kCudaErrorInvalidContext,
                                      "Cannot get CUDA API version (CUDA_ERROR_INVALID_CONTEXT)"},
                      InjectedFailure{"NvEncodeAPICreateInstance", "NvEncodeAPICreateInstance", NV_ENC_ERR_INVALID_PTR,
                                      "Failed to initialize nvenc: Error 6: "},
                      InjectedFailure{"nvEncOpenEncodeSessionEx", "nvEncOpenEncodeSessionEx",
                                      NV_ENC_ERR_NO_ENCODE_DEVICE, "Failed to initialize nvenc: Error 1: "},
                      InjectedFailure{"nvEncGetEncodePresetConfigEx", "nvEncGetEncodePresetConfigEx",
                                      NV_ENC_ERR_UNSUPPORTED_PARAM, "Failed to initialize nvenc: Error 12: "},
                      InjectedFailure{"nvEncInitializeEncoder", "nvEncInitializeEncoder", NV_ENC_ERR_INVALID_PARAM,
                                      "Failed to initialize nvenc: Error 8: "}),
    caseName);

// With the limit at one, the second encoder fails with error 10, NV_ENC_ERR_OUT_OF_MEMORY.
// `second` is still alive when the sessions are counted, so a count of 1 means that its failed
// initialize cleaned up by itself and did not leave that to its destructor.
TEST_F(NvVideoEncoderTest, SessionRefusedAtTheLimitIsDestroyed) {
  standin::setSessionLimit(1);
  start();
  NvVideoEncoder second{std::weak_ptr<HostMetrics>()};
  EXPECT_FALSE(second.initialize(makeSettings(), recorder, nullptr));
  EXPECT_TRUE(log.contains(kLogError, "Failed to initialize nvenc: Error 10: "));
  EXPECT_EQ(standin::liveObjects().encoderSessions, 1);
  EXPECT_NE(encodeFrame(0, 1), nullptr);
}

// Error 15 is NV_ENC_ERR_INVALID_VERSION. The CUDA context already exists when NVENC turns out to
// be too old, so it has to be released here as well.
TEST_F(NvVideoEncoderTest, TooOldNvencRuntimeFailsInitialize) {
  standin::setMaxNvencApiVersion(11, 0);
  EXPECT_FALSE(initialize(makeSettings()));
  EXPECT_TRUE(log.contains(kLogError, "Failed to initialize nvenc: Error 15: "));
  EXPECT_EQ(standin::liveObjects().contexts, 0);
}

TEST_F(NvVideoEncoderTest, HevcSessionGetsTheLowLatencyParameters) {
  ASSERT_TRUE(initialize(makeSettings(640, 360)));
  const standin::EncoderSessionInfo info = session();
  ASSERT_TRUE(info.initialized);
  const NV_ENC_INITIALIZE_PARAMS& params = info.initializeParams;
  const NV_ENC_CONFIG& config = info.config;
  // GUID is a plain C struct without a comparison operator, hence the comparison by bytes here and
  // below.
  EXPECT_EQ(std::memcmp(&params.encodeGUID, &NV_ENC_CODEC_HEVC_GUID, sizeof(GUID)), 0);
  EXPECT_EQ(std::memcmp(&params.presetGUID, &NV_ENC_PRESET_P3_GUID, sizeof(GUID)), 0);
  EXPECT_EQ(params.tuningInfo, NV_ENC_TUNING_INFO_LOW_LATENCY);
  EXPECT_EQ(params.encodeWidth, 640u);
  EXPECT_EQ(params.encodeHeight, 360u);
  EXPECT_EQ(params.maxEncodeWidth, 640u);
  EXPECT_EQ(params.maxEncodeHeight, 360u);
  EXPECT_EQ(params.frameRateNum, 60u);
  EXPECT_EQ(params.frameRateDen, 1u);
  EXPECT_EQ(params.enablePTD, 1u);
  EXPECT_EQ(config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
  EXPECT_EQ(config.rcParams.averageBitRate, 20000000u);
  EXPECT_EQ(config.rcParams.maxBitRate, 20000000u);
  // 1.2 times the bitrate: 20000000 x 1.2 = 24000000 bits. At 60 frames a second and about 333333
  // bits a frame, that is room for 72 frames, or 1.2 seconds of video.
  EXPECT_EQ(config.rcParams.vbvBufferSize, 24000000u);
  EXPECT_EQ(config.rcParams.vbvInitialDelay, 24000000u);
  EXPECT_EQ(config.rcParams.enableAQ, 1u);
  EXPECT_EQ(config.rcParams.aqStrength, 15u);
  EXPECT_EQ(config.rcParams.zeroReorderDelay, 1u);
  EXPECT_EQ(config.rcParams.enableLookahead, 0u);
  EXPECT_EQ(config.rcParams.lookaheadDepth, 0u);
  EXPECT_EQ(config.rcParams.lowDelayKeyFrameScale, 1u);
  EXPECT_EQ(config.rcParams.multiPass, NV_ENC_TWO_PASS_QUARTER_RESOLUTION);
  // With an infinite GOP, and the infinite IDR period checked below, NVENC inserts no key frames
  // by itself. They then come from requests and size changes. A frame interval of 1 means no
  // B-frames, so there is no reordering delay.
  EXPECT_EQ(config.gopLength, NVENC_INFINITE_GOPLENGTH);
  EXPECT_EQ(config.frameIntervalP, 1);
  EXPECT_EQ(std::memcmp(&config.profileGUID, &NV_ENC_HEVC_PROFILE_MAIN_GUID, sizeof(GUID)), 0);
  // encodeCodecConfig is a union, so these fields mean something only because the session was
  // opened for HEVC.
  const NV_ENC_CONFIG_HEVC& hevc = config.encodeCodecConfig.hevcConfig;
  EXPECT_EQ(hevc.level, 0u);
  EXPECT_EQ(hevc.tier, 0u);
  EXPECT_EQ(hevc.maxNumRefFramesInDPB, 1u);
  EXPECT_EQ(hevc.idrPeriod, NVENC_INFINITE_GOPLENGTH);
  EXPECT_EQ(hevc.hevcVUIParameters.videoSignalTypePresentFlag, 1u);
  EXPECT_EQ(hevc.hevcVUIParameters.videoFullRangeFlag, 1u);
}

TEST_F(NvVideoEncoderTest, H264SessionKeepsThePresetProfileAndHasNoVui) {
  ASSERT_TRUE(initialize(makeSettings(64, 32, 1.0f, VideoCodec::kH264)));
  const standin::EncoderSessionInfo info = session();
  EXPECT_EQ(std::memcmp(&info.initializeParams.encodeGUID, &NV_ENC_CODEC_H264_GUID, sizeof(GUID)), 0);
  // Guards against setting the HEVC profile for both codecs. The check is merely that it is not
  // that profile; whatever the preset chose is accepted.
  EXPECT_NE(std::memcmp(&info.config.profileGUID, &NV_ENC_HEVC_PROFILE_MAIN_GUID, sizeof(GUID)), 0);
  EXPECT_EQ(info.config.encodeCodecConfig.h264Config.h264VUIParameters.videoSignalTypePresentFlag, 0u);
  EXPECT_EQ(info.config.rcParams.rateControlMode, NV_ENC_PARAMS_RC_CBR);
  EXPECT_EQ(info.config.gopLength, NVENC_INFINITE_GOPLENGTH);
  EXPECT_EQ(info.config.encodeCodecConfig.h264Config.idrPeriod, NVENC_INFINITE_GOPLENGTH);
}

TEST_F(NvVideoEncoderTest, CaptureModeHalvesTheFrameRate) {
  ScopedEnv captureMode("CAPTURE_MODE", "");
  ASSERT_TRUE(initialize(makeSettings()));
  EXPECT_EQ(session().initializeParams.frameRateNum, 30u);
  EXPECT_EQ(session().initializeParams.frameRateDen, 1u);
}

// The static default is copied into the session by initialize: 10000000 gives a VBV of 12000000.
// Raising it afterwards changes neither the running session nor the bitrate stamped on the next
// frame, which needs setBitrate.
TEST_F(NvVideoEncoderTest, DefaultBitrateIsReadByInitializeOnly) {
  VideoEncoder::default_bitrate = 10000000;
  start();
  EXPECT_EQ(session().config.rcParams.averageBitRate, 10000000u);
  EXPECT_EQ(session().config.rcParams.vbvBufferSize, 12000000u);
  EXPECT_EQ(session().config.rcParams.vbvInitialDelay, 12000000u);
  EXPECT_EQ(encoder->getBitrate(), 10000000u);
  VideoEncoder::default_bitrate = 30000000;
  const Video* video = encodeFrame(0, 1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->bitrate(), 10000000u);
  EXPECT_EQ(pictureOf(video).averageBitRate, 10000000u);
}

struct VbvCase {
  uint32_t defaultBitrate;
  uint32_t vbv;
};

class StartingVbvTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<VbvCase> {};

TEST_P(StartingVbvTest, IsOnePointTwoTimesTheBitrateWithinTheFieldsRange) {
  VideoEncoder::default_bitrate = GetParam().defaultBitrate;
  ASSERT_TRUE(initialize(makeSettings()));
  // session() returns a temporary. Binding a reference to a member of it extends the life of the
  // whole object to the end of the test, so `rc` does not dangle.
  const NV_ENC_RC_PARAMS& rc = session().config.rcParams;
  EXPECT_EQ(rc.averageBitRate, GetParam().defaultBitrate);
  EXPECT_EQ(rc.vbvBufferSize, GetParam().vbv);
  EXPECT_EQ(rc.vbvInitialDelay, GetParam().vbv);
}

// The last row is the edge: 4000000000 x 1.2 = 4800000000 does not fit in 32 bits, so the largest
// value, 4294967295, is expected and not a wrapped one. The middle row fits in the field, but an
// intermediate product such as 1000000000 x 12 in 32 bits would overflow.
INSTANTIATE_TEST_SUITE_P(DefaultBitrates, StartingVbvTest,
                         ::testing::Values(VbvCase{20000000, 24000000}, VbvCase{1000000000, 1200000000},
                                           VbvCase{4000000000u, 4294967295u}));

// --- importVulkanTargets --------------------------------------------------

TEST_F(NvVideoEncoderTest, ImportTakesEveryDescriptorAndRegistersTheTargets) {
  start(makeSettings(), 3);
  const standin::LiveObjects live = standin::liveObjects();
  EXPECT_EQ(live.externalMemories, 3);
  EXPECT_EQ(live.semaphores, 2);
  // Three images and two semaphores, each with its own descriptor, make five.
  EXPECT_EQ(live.heldDescriptors, 5);
  EXPECT_EQ(live.registeredResources, 3);
}

TEST_F(NvVideoEncoderTest, RepeatedImportReleasesTheEarlierOne) {
  start(makeSettings(), 3);
  // Must be read before the next line, which replaces `renderer` and with it the first set of
  // images.
  const standin::FileId firstImage = renderer->imageFile(0);
  ASSERT_TRUE(importTargets(2, 64, 32));
  const standin::LiveObjects live = standin::liveObjects();
  EXPECT_EQ(live.externalMemories, 2);
  EXPECT_EQ(live.semaphores, 2);
  EXPECT_EQ(live.registeredResources, 2);
  EXPECT_THAT(standin::closedDescriptors(), ::testing::Contains(firstImage));
  // Encoding from image 1 of the new set and comparing digests shows that the target list was
  // replaced along with the counts.
  EXPECT_NE(encodeFrame(1, 1), nullptr);
  EXPECT_EQ(pictureOf(recorder->video(0)).digest, renderer->digest(1));
}

// One row of the import clean-up table: what fails, and what became of each
// descriptor that the caller gave.
enum class Fd {
  kHeld,           // imported, still held by the driver
  kDriverClosed,   // imported, closed by the driver when the import was released
  kEncoderClosed,  // never imported, closed by the encoder
  kCallers,        // not imported, still open and the caller's
};

struct ImportFailureCase {
  const char* name;
  const char* function;  // injected failure, or null for a bad tiling of the second target
  // Needed where one function is called for several objects. Both semaphores go through
  // cuImportExternalSemaphore, render-done first, so 0 makes that one fail and 1 makes
  // present-done fail.
  int after;             // calls of `function` that succeed first
  const char* expectedLine;
  std::vector<Fd> images;
  Fd renderDone;
  Fd presentDone;
};

class ImportFailureTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<ImportFailureCase> {
 protected:
  // Checks what became of `fd`, which referred to `file`, and closes it when
  // it is the caller's.
  void expectFd(Fd expected, int fd, standin::FileId file, const std::string& what) {
    // Two observations tell the outcomes apart: whether the number still refers to the file, and
    // whether the driver closed that file. Neither being true means that the encoder closed it.
    // Held and caller-owned look the same from here; the test separates them by the reference
    // arguments and the driver's count of held descriptors.
    const std::vector<standin::FileId> closed = standin::closedDescriptors();
    const bool driverClosed = std::find(closed.begin(), closed.end(), file) != closed.end();
    // Compares the file and not just whether the number is open, since a closed descriptor number
    // can be reused for something else.
    const bool open = standin::refersTo(fd, file);
    switch (expected) {
      case Fd::kHeld:
        EXPECT_TRUE(open && !driverClosed) << what;
        break;
      case Fd::kDriverClosed:
        EXPECT_TRUE(!open && driverClosed) << what;
        break;
      case Fd::kEncoderClosed:
        EXPECT_TRUE(!open && !driverClosed) << what;
        break;
      case Fd::kCallers:
        EXPECT_TRUE(open && !driverClosed) << what;
        // The test plays the caller, so a descriptor handed back is its to close. Checking `open`
        // first avoids closing an unrelated file that got the same number.
        if (open) close(fd);
        break;
    }
  }
};

TEST_P(ImportFailureTest, FollowsTheCleanupTable) {
  const ImportFailureCase& c = GetParam();
  ASSERT_TRUE(initialize(makeSettings()));
  renderer = std::make_unique<standin::RendererFixture>(64, 32, 3);
  std::vector<VideoEncoderImportTarget> targets = renderer->exportTargets();
  // This failure comes from the data and not from a driver call. Changing the second of three
  // targets leaves one before it that has already been imported and one after it that has not been
  // looked at.
  if (c.function == nullptr)
    targets[1].tiling = 0;
  else
    standin::failCall(c.function, standin::kCudaErrorInvalidValue, 1, c.after);
  std::vector<int> imageFds;
  // The numbers are noted down now because `targets` is moved into the call below.
  for (const VideoEncoderImportTarget& target : targets) imageFds.push_back(target.fd);
  int renderDone = renderer->exportRenderDone();
  int presentDone = renderer->exportPresentDone();
  // Copies, since the call overwrites each reference with -1 when it takes that descriptor over. A
  // descriptor still owned by the caller must come back with its number unchanged.
  const int renderDoneBefore = renderDone;
  const int presentDoneBefore = presentDone;

  EXPECT_FALSE(encoder->importVulkanTargets(std::move(targets), renderDone, presentDone));
  EXPECT_TRUE(log.contains(kLogError, c.expectedLine)) << c.expectedLine;
  EXPECT_EQ(renderDone, c.renderDone == Fd::kCallers ? renderDoneBefore : -1);
  EXPECT_EQ(presentDone, c.presentDone == Fd::kCallers ? presentDoneBefore : -1);
  int held = 0;
  for (size_t i = 0; i < imageFds.size(); i++) {
    expectFd(c.images[i], imageFds[i], renderer->imageFile(i), "image " + std::to_string(i));
    held += c.images[i] == Fd::kHeld;
  }
  expectFd(c.renderDone, renderDoneBefore, renderer->renderDoneFile(), "render done");
  expectFd(c.presentDone, presentDoneBefore, renderer->presentDoneFile(), "present done");
  EXPECT_EQ(standin::liveObjects().externalMemories, held);
  EXPECT_EQ(standin::liveObjects().heldDescriptors, held);
  // Holds in every row: when the second semaphore fails, the first, already imported, is released
  // again.
  EXPECT_EQ(standin::liveObjects().semaphores, 0);
  EXPECT_EQ(standin::liveObjects().registeredResources, 0);

  // Two states can follow a failed import. With no target kept, encode refuses at once with -1 and
  // delivers nothing. With a target kept, encode accepts the frame and returns 0, and the failure
  // arrives later as an empty result carrying the caller's pointer.
  if (held == 0) {
    EXPECT_EQ(encoder->encode(0, makeMetadata(1), nullptr), -1);
    EXPECT_TRUE(log.contains(kLogError, "Input targets have not been imported"));
    return;
  }
  // The targets kept are listed, but there is no semaphore to wait on.
  EXPECT_EQ(encoder->encode(0, makeMetadata(1), tagOf(1)), 0);
  ASSERT_TRUE(recorder->waitForDeliveries(1));
  EXPECT_TRUE(log.contains(kLogError, "Failed to wait semaphore (CUDA_ERROR_INVALID_HANDLE)"));
  EXPECT_EQ(recorder->video(0), nullptr);
  EXPECT_EQ(recorder->userData(0), tagOf(1));
}

// Image descriptors belong to the encoder from the moment of the call, so those not reached are
// closed by it. Semaphore descriptors stay the caller's until their own import succeeds. A failed
// mapping closes the first image through the driver, because it had been imported before the
// mapping was tried. A semaphore failure releases every image.
INSTANTIATE_TEST_SUITE_P(
    Table, ImportFailureTest,
    ::testing::Values(ImportFailureCase{"Tiling",
                                        nullptr,
                                        0,
                                        "Unsupported import tiling",
                                        {Fd::kHeld, Fd::kEncoderClosed, Fd::kEncoderClosed},
                                        Fd::kCallers,
                                        Fd::kCallers},
                      ImportFailureCase{"MemoryImport",
                                        "cuImportExternalMemory",
                                        1,
                                        "Failed to import memory (CUDA_ERROR_INVALID_VALUE)",
                                        {Fd::kHeld, Fd::kEncoderClosed, Fd::kEncoderClosed},
                                        Fd::kCallers,
                                        Fd::kCallers},
                      ImportFailureCase{"Mapping",
                                        "cuExternalMemoryGetMappedBuffer",
                                        0,
                                        "Failed to map buffer (CUDA_ERROR_INVALID_VALUE)",
                                        {Fd::kDriverClosed, Fd::kEncoderClosed, Fd::kEncoderClosed},
                                        Fd::kCallers,
                                        Fd::kCallers},
                      ImportFailureCase{"RenderDone",
                                        "cuImportExternalSemaphore",
                                        0,
                                        "Failed to import renderDone external semaphore (CUDA_ERROR_INVALID_VALUE)",
                                        {Fd::kDriverClosed, Fd::kDriverClosed, Fd::kDriverClosed},
                                        Fd::kCallers,
                                        Fd::kCallers},
                      ImportFailureCase{"PresentDone",
                                        "cuImportExternalSemaphore",
                                        1,
                                        "Failed to import presentDone external semaphore (CUDA_ERROR_INVALID_VALUE)",
                                        {Fd::kDriverClosed, Fd::kDriverClosed, Fd::kDriverClosed},
                                        Fd::kDriverClosed,
                                        Fd::kCallers}),
    [](const ::testing::TestParamInfo<ImportFailureCase>& info) { return std::string(info.param.name); });

TEST_F(NvVideoEncoderTest, FailedRegistrationReachesTheCallerAndKeepsTheImports) {
  ASSERT_TRUE(initialize(makeSettings()));
  renderer = std::make_unique<standin::RendererFixture>(64, 32, 2);
  int renderDone = renderer->exportRenderDone();
  int presentDone = renderer->exportPresentDone();
  // Registration comes after all imports and reports by exception, not by a false return. By then
  // both semaphore descriptors have been taken over, and the imports stay in place until the
  // encoder is destroyed or imports again.
  standin::failCall("nvEncRegisterResource", NV_ENC_ERR_RESOURCE_REGISTER_FAILED);
  try {
    encoder->importVulkanTargets(renderer->exportTargets(), renderDone, presentDone);
    FAIL() << "registration failure not reported";
  } catch (const NVENCException& e) {
    EXPECT_EQ(e.getErrorCode(), NV_ENC_ERR_RESOURCE_REGISTER_FAILED);
  }
  EXPECT_EQ(renderDone, -1);
  EXPECT_EQ(presentDone, -1);
  EXPECT_EQ(standin::liveObjects().externalMemories, 2);
  EXPECT_EQ(standin::liveObjects().semaphores, 2);
  EXPECT_EQ(standin::liveObjects().registeredResources, 0);
}

// A registration that fails part-way (a later image, or an output buffer)
// leaves nothing registered, and later frames are given up cleanly.
class PartialRegistrationFailureTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PartialRegistrationFailureTest, LeavesNothingRegisteredAndFramesFailCleanly) {
  ASSERT_TRUE(initialize(makeSettings()));
  renderer = std::make_unique<standin::RendererFixture>(64, 32, 3);
  int renderDone = renderer->exportRenderDone();
  int presentDone = renderer->exportPresentDone();
  // One call succeeds and the next fails, so there is something to roll back: the first image's
  // registration in one case, the first output buffer in the other.
  standin::failCall(GetParam(), NV_ENC_ERR_OUT_OF_MEMORY, 1, 1);
  EXPECT_THROW(encoder->importVulkanTargets(renderer->exportTargets(), renderDone, presentDone), NVENCException);
  EXPECT_EQ(standin::liveObjects().registeredResources, 0);
  EXPECT_EQ(standin::liveObjects().bitstreamBuffers, 0);

  // Imports and semaphores are still usable, so encode accepts each frame and returns 0, but it
  // ends as an empty result. Ids 1 to 3 use targets 0 to 2, so targets before, at and after the
  // failed registration are all tried.
  for (uint64_t id = 1; id <= 3; id++) {
    // Lets the render-done wait queued for this frame finish, so that no GPU work is left pending
    // at teardown.
    renderer->advanceRenderDone(id);
    EXPECT_EQ(encoder->encode(id - 1, makeMetadata(id), tagOf(id)), 0);
    ASSERT_TRUE(recorder->waitForDeliveries(id));
    EXPECT_EQ(recorder->video(id - 1), nullptr);
  }
  EXPECT_EQ(log.count("Failed to encode frame at T: "), 3u);
}

INSTANTIATE_TEST_SUITE_P(Calls, PartialRegistrationFailureTest,
                         ::testing::Values("nvEncRegisterResource", "nvEncCreateBitstreamBuffer"));

TEST_F(NvVideoEncoderTest, ImportedDescriptorsAreClosedByTheDriverOnlyAtRelease) {
  start(makeSettings(), 2);
  EXPECT_THAT(standin::closedDescriptors(), IsEmpty());
  // Collected before the encoder goes, then compared without regard to order, since the test makes
  // no demand on the order in which the imports are released.
  const std::vector<standin::FileId> files = {renderer->imageFile(0), renderer->imageFile(1),
                                              renderer->renderDoneFile(), renderer->presentDoneFile()};
  encoder.reset();
  EXPECT_THAT(standin::closedDescriptors(), ::testing::UnorderedElementsAreArray(files));
}

// --- encode ---------------------------------------------------------------

TEST_F(NvVideoEncoderTest, EncodeRefusals) {
  // A refusal is checked synchronously: encode returns -1, logs the reason, delivers nothing and
  // submits no picture. That differs from a frame accepted with 0 that fails later, which does
  // produce an empty result.
  ASSERT_TRUE(initialize(makeSettings()));
  EXPECT_EQ(encoder->encode(0, makeMetadata(1), nullptr), -1);
  EXPECT_TRUE(log.contains(kLogError, "Input targets have not been imported"));
  ASSERT_TRUE(importTargets(3, 64, 32));
  // With three targets the valid indexes are 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(encoder->encode(3, makeMetadata(1), nullptr), -1);
  EXPECT_TRUE(log.contains(kLogError, "Invalid target index"));
  EXPECT_EQ(encoder->encode(0, nullptr, nullptr), -1);
  EXPECT_TRUE(log.contains(kLogError, "Missing frame metadata"));
  EXPECT_EQ(recorder->deliveryCount(), 0u);
  EXPECT_EQ(session().pictures, 0u);
}

TEST_F(NvVideoEncoderTest, FramesCarryTheRightTargetAndTheFirstIsARequestedIdr) {
  start(makeSettings(64, 32), 2);
  // The targets are used in the order 1, 0. Were the index ignored, or a running counter used in
  // its place, the digests below would not match.
  const Video* first = encodeFrame(1, 1);
  const Video* second = encodeFrame(0, 2);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  const standin::EncodedPicture a = pictureOf(first);
  EXPECT_TRUE(first->key_frame());
  EXPECT_TRUE(a.idr);
  EXPECT_TRUE(a.parameterSets);
  EXPECT_EQ(a.codec, 2u);
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.height, 32u);
  EXPECT_EQ(a.digest, renderer->digest(1));
  EXPECT_EQ(first->bitrate(), 20000000u);
  EXPECT_EQ(first->resolution_scale(), 1.0f);
  EXPECT_EQ(first->resolution_max_scale(), 1.0f);
  EXPECT_EQ(first->metadata().rendered_frame_id(), 1u);
  EXPECT_EQ(first->metadata().display_time().timepoint_ns(), kDisplayTimeNs + 1);
  EXPECT_TRUE(log.contains(kLogDebug, "Generating IDR-frame per clients request"));

  const standin::EncodedPicture b = pictureOf(second);
  EXPECT_FALSE(second->key_frame());
  EXPECT_FALSE(b.idr);
  EXPECT_FALSE(b.parameterSets);
  EXPECT_EQ(b.digest, renderer->digest(0));
  EXPECT_EQ(recorder->userData(0), tagOf(1));
  EXPECT_EQ(recorder->userData(1), tagOf(2));

  // The end of encoding is reported before the video is handed over, and without pipelining the
  // second frame does not start until the first has been delivered.
  EXPECT_THAT(recorder->eventLog(), ElementsAre("start 1", "end 1", "video 1", "start 2", "end 2", "video 2"));
  const EncoderFrameStats stats = encoder->getLastFrameStats();
  EXPECT_GE(stats.encodeStartToGpuWaitedMs, 0.0f);
  EXPECT_GE(stats.gpuWaitedToEncodeEndMs, 0.0f);
  // The total is the sum of its two parts, with a tolerance of 0.01 ms for rounding in the floats.
  EXPECT_NEAR(stats.encodeStartToEncodeEndMs, stats.encodeStartToGpuWaitedMs + stats.gpuWaitedToEncodeEndMs, 0.01);
  // Present-done is signalled on the GPU stream, which has drained once the
  // encoder (and with it the context) is gone.
  encoder.reset();
  EXPECT_THAT(standin::signalledValues(renderer->presentDoneFile()), ElementsAre(1u, 2u));
}

TEST_F(NvVideoEncoderTest, H264FramesUseTheH264Codec) {
  start(makeSettings(64, 32, 1.0f, VideoCodec::kH264), 1);
  // The parsed pictures carry codec 1 for H.264 here and codec 2 for HEVC in the test above.
  const standin::EncodedPicture picture = pictureOf(encodeFrame(0, 1));
  EXPECT_EQ(picture.codec, 1u);
  EXPECT_TRUE(picture.parameterSets);
}

TEST_F(NvVideoEncoderTest, WithoutPipeliningEncodeReturnsOnceTheFrameIsDelivered) {
  start(makeSettings(), 1);
  renderer->fill(0, 7);
  // encode runs on its own thread because it must block here; called directly, it would hang the
  // test, which is the one that advances the semaphore.
  auto encoded = std::async(std::launch::async, [&] { return encoder->encode(0, makeMetadata(7), tagOf(7)); });
  ASSERT_TRUE(standin::waitForBlockedWaits(1, kHangGuard));
  // The GPU still waits for the renderer, so nothing can have been delivered.
  EXPECT_EQ(encoded.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(recorder->deliveryCount(), 0u);
  EXPECT_EQ(renderer->presentDoneValue(), 0u);
  renderer->advanceRenderDone(7);
  EXPECT_EQ(encoded.get(), 0);
  // Read without waiting for a delivery, because the point is that the result has already been
  // handed over when encode returns.
  EXPECT_EQ(recorder->deliveryCount(), 1u);
  EXPECT_EQ(pictureOf(recorder->video(0)).digest, renderer->digest(0));
  EXPECT_TRUE(renderer->waitPresentDone(7, kHangGuard));
}

TEST_F(NvVideoEncoderTest, WithPipeliningEncodeQueuesAndWaitsOnlyForThePreviousFrame) {
  ScopedEnv pipelining("VX_ENCODER_PIPELINING", "1");
  start(makeSettings(), 2);
  renderer->fill(0, 1);
  // Called directly although the renderer has not finished frame 1: with pipelining, encode has to
  // return with the frame still queued. In the default mode this line would block.
  EXPECT_EQ(encoder->encode(0, makeMetadata(1), tagOf(1)), 0);
  ASSERT_TRUE(standin::waitForBlockedWaits(1, kHangGuard));
  EXPECT_EQ(recorder->deliveryCount(), 0u);

  renderer->fill(1, 2);
  auto second = std::async(std::launch::async, [&] { return encoder->encode(1, makeMetadata(2), tagOf(2)); });
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Frees frame 1 alone. That must be enough for the second encode to return, although frame 2 is
  // not rendered yet; its own delivery comes after the next advance.
  renderer->advanceRenderDone(1);
  EXPECT_EQ(second.get(), 0);
  EXPECT_GE(recorder->deliveryCount(), 1u);
  renderer->advanceRenderDone(2);
  ASSERT_TRUE(recorder->waitForDeliveries(2));
  encoder->flush();
  EXPECT_EQ(pictureOf(recorder->video(0)).digest, renderer->digest(0));
  EXPECT_EQ(pictureOf(recorder->video(1)).digest, renderer->digest(1));
}

TEST_F(NvVideoEncoderTest, CopyModeCopiesEachFrameIntoItsOwnBuffer) {
  ScopedEnv zeroCopy("VX_VIDEO_ENCODER_ZEROCOPY", "0");
  start(makeSettings(), 3);
  // One registered resource for three images: in copy mode the encoder registers its own buffer
  // and not the imported targets. Encoding images 2 and 0 in turn then checks that each frame's
  // pixels really got there.
  EXPECT_EQ(standin::liveObjects().registeredResources, 1);
  const standin::EncodedPicture first = pictureOf(encodeFrame(2, 1));
  EXPECT_EQ(first.digest, renderer->digest(2));
  const standin::EncodedPicture second = pictureOf(encodeFrame(0, 2));
  EXPECT_EQ(second.digest, renderer->digest(0));
}

TEST_F(NvVideoEncoderTest, DestroyingWithAQueuedFrameWaitsForItsDelivery) {
  ScopedEnv pipelining("VX_ENCODER_PIPELINING", "1");
  start(makeSettings(), 1);
  renderer->fill(0, 3);
  EXPECT_EQ(encoder->encode(0, makeMetadata(3), tagOf(3)), 0);
  ASSERT_TRUE(standin::waitForBlockedWaits(1, kHangGuard));
  auto destroyed = std::async(std::launch::async, [&] { encoder.reset(); });
  // The destructor must still be waiting here, since frame 3 has been accepted but the GPU waits
  // for the renderer. Dropping the frame would let the reset finish at once and lose the caller's
  // result.
  EXPECT_EQ(destroyed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  renderer->advanceRenderDone(3);
  // Also makes the other thread's change to `encoder` visible here, before TearDown touches the
  // pointer again.
  destroyed.get();
  ASSERT_EQ(recorder->deliveryCount(), 1u);
  EXPECT_NE(recorder->video(0), nullptr);
}

// Frame 2 is given up after its render-done wait was queued on the GPU; the
// wait and the present-done signal behind it stay queued until the renderer
// finishes frame 2.
class TeardownTest : public NvVideoEncoderTest {
 protected:
  void SetUp() override {
    NvVideoEncoderTest::SetUp();
    // Frame 1 goes through normally, so the present-done semaphore stands at 1 and any later
    // change can be attributed to frame 2.
    start(makeSettings(), 1);
    encodeFrame(0, 1);
    standin::failCall("nvEncMapInputResource", NV_ENC_ERR_MAP_FAILED);
    // encodeFrame cannot be used, as it would advance render-done to 2 and let the queued GPU work
    // finish. The result still arrives, because the failed mapping is noticed on the CPU and does
    // not depend on the semaphore.
    EXPECT_EQ(encoder->encode(0, makeMetadata(2), tagOf(2)), 0);
    ASSERT_TRUE(recorder->waitForDeliveries(2));
    EXPECT_EQ(recorder->video(1), nullptr);
    ASSERT_TRUE(standin::waitForBlockedWaits(1, kHangGuard));
  }
};

TEST_F(TeardownTest, WaitsForTheGpuWorkQueuedOnTheSemaphores) {
  auto destroyed = std::async(std::launch::async, [&] { encoder.reset(); });
  // Advancing only after the destructor has found the stream busy at least once makes sure that it
  // really met pending work; otherwise the test could pass without any waiting.
  ASSERT_TRUE(standin::waitForBusyStreamQueries(1, kHangGuard));
  renderer->advanceRenderDone(2);
  destroyed.get();
  // The present-done signal of frame 2 has run even though the frame was given up, so the renderer
  // gets its image back.
  EXPECT_EQ(renderer->presentDoneValue(), 2u);
  EXPECT_FALSE(log.contains("Failed to synchronize"));
}

TEST_F(TeardownTest, GivesUpOnARenderDoneValueThatNeverComes) {
  // Nothing advances render-done to 2 here, so the destructor must stop waiting after a limited
  // time. It reports CUDA_ERROR_NOT_READY and goes on to release the imports.
  encoder.reset();
  EXPECT_TRUE(log.contains(kLogError,
                           "Failed to synchronize the stream before releasing the imports (CUDA_ERROR_NOT_READY)"));
  // Released regardless, with the wait and the signal still queued.
  EXPECT_THAT(standin::violations(),
              ElementsAre(HasSubstr("semaphore destroyed with 1 wait"), HasSubstr("semaphore destroyed with 1 wait")));
  EXPECT_EQ(renderer->presentDoneValue(), 1u);
  standin::reset();  // those violations were the point
}

// --- runtime controls -------------------------------------------------------

TEST_F(NvVideoEncoderTest, ResolutionScaleReconfiguresWithAForcedIdr) {
  start(makeSettings(2048, 1024), 1);
  // Uses up the IDR frame that every stream starts with, so the one checked below can be put down
  // to the change of size.
  encodeFrame(0, 1);
  encoder->setResolutionScale(0.5f);
  const Video* video = encodeFrame(0, 2);
  ASSERT_NE(video, nullptr);
  const standin::EncodedPicture picture = pictureOf(video);
  EXPECT_EQ(picture.width, 1024u);
  EXPECT_EQ(picture.height, 512u);
  EXPECT_TRUE(picture.idr);
  // An IDR frame with the new size's parameter sets, which a decoder needs.
  EXPECT_TRUE(picture.parameterSets);
  EXPECT_TRUE(video->key_frame());
  EXPECT_EQ(video->resolution_scale(), 0.5f);
  EXPECT_EQ(video->resolution_max_scale(), 1.0f);
  EXPECT_EQ(picture.digest, renderer->digest(0, 1024, 512));
  // The session keeps room for the full size, so a smaller size is a reconfiguration and needs no
  // new session.
  EXPECT_EQ(session().initializeParams.maxEncodeWidth, 2048u);

  encoder->setResolutionScale(1.5f);  // above the maximum: ignored
  const Video* same = encodeFrame(0, 3);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(pictureOf(same).width, 1024u);
  EXPECT_FALSE(pictureOf(same).idr);
  EXPECT_FALSE(same->key_frame());
  // The IDR frame forced by the new size does not go through the client request path, so it leaves
  // no second line in the log.
  EXPECT_EQ(log.count("Generating IDR-frame per clients request"), 1u);  // the first frame's
}

TEST_F(NvVideoEncoderTest, FirstFrameEncodedAtANewSizeCarriesItsParameterSets) {
  start(makeSettings(128, 64), 1);
  encodeFrame(0, 1);
  encoder->setResolutionScale(0.5f);
  // The failure strikes after the session has already been reconfigured, so the IDR frame meant to
  // introduce the new size is lost. The next frame has to make up for it: as a P-frame it would
  // reach the decoder without the parameter sets for 64 x 32.
  standin::failCall("nvEncEncodePicture", NV_ENC_ERR_ENCODER_BUSY);
  EXPECT_EQ(encodeFrame(0, 2), nullptr);  // reconfigured, then given up
  const Video* video = encodeFrame(0, 3);
  ASSERT_NE(video, nullptr);
  const standin::EncodedPicture picture = pictureOf(video);
  EXPECT_EQ(picture.width, 64u);
  EXPECT_TRUE(picture.idr);
  EXPECT_TRUE(picture.parameterSets);
  EXPECT_TRUE(video->key_frame());
  // No further reconfiguration happens for frame 3, so its IDR must come from a demand still
  // pending after the failed frame and not from the size changing again.
  EXPECT_EQ(session().reconfigurations, 2u);  // the first frame's, and this size
  const standin::EncodedPicture next = pictureOf(encodeFrame(0, 4));
  EXPECT_FALSE(next.idr);
  EXPECT_FALSE(next.parameterSets);
}

struct ScaledSizeCase {
  uint32_t width;
  uint32_t height;
  float scale;
  uint32_t encodeWidth;
  uint32_t encodeHeight;
};

class ScaledSizeTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<ScaledSizeCase> {};

TEST_P(ScaledSizeTest, IsRoundedDownToEven) {
  const ScaledSizeCase& c = GetParam();
  start(makeSettings(c.width, c.height), 1);
  encodeFrame(0, 1);
  encoder->setResolutionScale(c.scale);
  const Video* video = encodeFrame(0, 2);
  ASSERT_NE(video, nullptr);
  const standin::EncodedPicture picture = pictureOf(video);
  EXPECT_EQ(picture.width, c.encodeWidth);
  EXPECT_EQ(picture.height, c.encodeHeight);
  EXPECT_EQ(picture.digest, renderer->digest(0, c.encodeWidth, c.encodeHeight));
  // The frame reports the scale that was asked for, not the ratio left after rounding: 0.25 for
  // the first row, although 24 / 100 is 0.24.
  EXPECT_EQ(video->resolution_scale(), c.scale);
  EXPECT_EQ(session().initializeParams.darWidth, c.encodeWidth);
  EXPECT_EQ(session().initializeParams.darHeight, c.encodeHeight);
}

// Each side is scaled, cut to a whole number and then lowered to an even one. In the third row
// 2048 x 0.3 = 614.4 becomes 614, and 1024 x 0.3 = 307.2 becomes 307 and then 306. The last row is
// even already and stays as it is.
INSTANTIATE_TEST_SUITE_P(Sizes, ScaledSizeTest,
                         ::testing::Values(ScaledSizeCase{100, 60, 0.25f, 24, 14},  // 25 x 15
                                           ScaledSizeCase{66, 34, 0.5f, 32, 16},    // 33 x 17
                                           ScaledSizeCase{2048, 1024, 0.3f, 614, 306},
                                           ScaledSizeCase{64, 32, 0.75f, 48, 24}));

// A maximum scale of zero turns scaling off: the request for 0.5 is ignored, the frame reports a
// scale of 0, and even the reconfiguration that the first frame otherwise brings does not take
// place.
TEST_F(NvVideoEncoderTest, ZeroMaximumScaleNeverChangesTheSize) {
  start(makeSettings(64, 32, 0.0f), 1);
  encoder->setResolutionScale(0.5f);
  const Video* video = encodeFrame(0, 1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->resolution_scale(), 0.0f);
  EXPECT_EQ(pictureOf(video).width, 64u);
  EXPECT_EQ(session().reconfigurations, 0u);
}

TEST_F(NvVideoEncoderTest, RefusedResolutionIsDroppedAndEncodingGoesOn) {
  start(makeSettings(64, 32, 2.0f), 1);
  // The first frame applies the maximum scale, 128 x 64, which the encoder refuses.
  renderer->fill(0, 1);
  renderer->advanceRenderDone(1);
  // The call itself succeeds with 0; the refusal of the new size happens during encoding and shows
  // up as an empty result.
  EXPECT_EQ(encoder->encode(0, makeMetadata(1), tagOf(1)), 0);
  ASSERT_TRUE(recorder->waitForDeliveries(1));
  EXPECT_EQ(recorder->video(0), nullptr);
  EXPECT_TRUE(log.contains(kLogError, "Failed to encode frame at T: " + std::to_string(kDisplayTimeNs + 1) + " ("));

  const Video* second = encodeFrame(0, 2);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(second->key_frame());  // the request was not taken by the failed frame
  // No scale has been applied yet, so the frame reports zero. The refused size is dropped and not
  // tried again, or this frame would fail in the same way.
  // FailedBitrateChangeGivesTheFrameUpAndIsRetried shows the opposite treatment for a bitrate.
  EXPECT_EQ(second->resolution_scale(), 0.0f);
  EXPECT_EQ(pictureOf(second).width, 64u);
  EXPECT_NE(encodeFrame(0, 3), nullptr);
  EXPECT_EQ(log.count("Failed to encode frame"), 1u);
}

// `requested` goes to setBitrate, `applied` is what remains after limiting, and `vbv` is 1.2 times
// `applied`, not 1.2 times the request.
struct BitrateCase {
  uint32_t requested;
  uint32_t applied;
  uint32_t vbv;
  const char* warning;  // or null
};

class BitrateTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<BitrateCase> {};

TEST_P(BitrateTest, IsClampedAndAppliedBeforeTheNextFrame) {
  const BitrateCase& c = GetParam();
  start(makeSettings(), 1);
  encodeFrame(0, 1);
  encoder->setBitrate(c.requested);
  EXPECT_TRUE(log.contains(kLogInfo, "Updating bitrate from 20000000 to " + std::to_string(c.applied)));
  if (c.warning != nullptr) {
    EXPECT_TRUE(log.contains(kLogWarn, c.warning));
  }
  EXPECT_EQ(log.count("allowed value"), c.warning != nullptr ? 1u : 0u);
  // setBitrate only records the request. The encoder is reconfigured when the next frame is
  // encoded, and until then getBitrate reports the rate in use.
  EXPECT_EQ(encoder->getBitrate(), 20000000u);  // still pending

  const Video* video = encodeFrame(0, 2);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->bitrate(), c.applied);
  EXPECT_EQ(encoder->getBitrate(), c.applied);
  const standin::EncodedPicture picture = pictureOf(video);
  EXPECT_EQ(picture.averageBitRate, c.applied);
  EXPECT_EQ(picture.maxBitRate, c.applied);
  EXPECT_EQ(picture.vbvBufferSize, c.vbv);
  EXPECT_EQ(session().config.rcParams.vbvInitialDelay, c.vbv);
  // Unlike a change of size, a new bitrate does not need a key frame, which would cost a burst of
  // data just when the rate may be going down.
  EXPECT_FALSE(picture.idr);
}

// The accepted range is 2000000 to 40000000. A request for 50000000 is cut to 40000000 with a VBV
// of 48000000, one for 1000 is raised to 2000000 with 2400000, and 10000000 passes unchanged
// without a warning.
INSTANTIATE_TEST_SUITE_P(
    Requests, BitrateTest,
    ::testing::Values(
        BitrateCase{50000000, 40000000, 48000000,
                    "Requested bitrate 50000000 is higher than maximum allowed value 40000000 and will be limited"},
        BitrateCase{1000, 2000000, 2400000,
                    "Requested bitrate 1000 is lower than minimum allowed value 2000000 and will be increased"},
        BitrateCase{10000000, 10000000, 12000000, nullptr}));

TEST_F(NvVideoEncoderTest, SecondBitrateRequestWithinTheTimeoutIsDropped) {
  start(makeSettings(), 1);
  encoder->setBitrate(10000000);
  // Follows the accepted request immediately, well inside the 500 ms. It is discarded and not kept
  // for later, so the next frame runs at 10000000.
  encoder->setBitrate(30000000);
  EXPECT_TRUE(log.contains(kLogWarn, "Bitrate can be updated at most once every 500 ms!"));
  EXPECT_EQ(log.count("Updating bitrate"), 1u);
  const Video* video = encodeFrame(0, 1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->bitrate(), 10000000u);
}

// The first two fields are what the client's message asks for, the last two what the next frame
// must show. A bitrate of 0 means that the message carries no bitrate at all.
struct MediaEventsCase {
  bool syncFrame;
  uint32_t bitrate;
  bool keyFrame;
  uint32_t applied;
};

class MediaEventsTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<MediaEventsCase> {};

TEST_P(MediaEventsTest, RequestKeyFramesAndBitrates) {
  const MediaEventsCase& c = GetParam();
  start(makeSettings(), 1);
  encodeFrame(0, 1);
  UpstreamMessage message;
  // Fields are set only when the case asks for them, so the row without either sends an empty
  // message, which must change nothing.
  if (c.syncFrame) message.mutable_media_events()->set_request_sync_frame(true);
  if (c.bitrate != 0) message.mutable_media_events()->set_request_video_bitrate(c.bitrate);
  encoder->handleMediaEvents(message);
  EXPECT_EQ(log.count("Updating bitrate"), c.bitrate != 0 ? 1u : 0u);
  const Video* video = encodeFrame(0, 2);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->key_frame(), c.keyFrame);
  EXPECT_EQ(pictureOf(video).idr, c.keyFrame);
  EXPECT_EQ(pictureOf(video).parameterSets, c.keyFrame);
  EXPECT_EQ(video->bitrate(), c.applied);
}

INSTANTIATE_TEST_SUITE_P(Messages, MediaEventsTest,
                         ::testing::Values(MediaEventsCase{true, 0, true, 20000000},
                                           MediaEventsCase{false, 0, false, 20000000},
                                           MediaEventsCase{false, 30000000, false, 30000000},
                                           MediaEventsCase{true, 30000000, true, 30000000}));

TEST_F(NvVideoEncoderTest, SeveralKeyFrameRequestsGiveOneIdrFrame) {
  start(makeSettings(), 1);
  encodeFrame(0, 1);
  // A request is a flag and not a counter: both calls are served by frame 2, and frame 3 is an
  // ordinary frame again.
  encoder->setKeyFrame();
  encoder->setKeyFrame();
  EXPECT_TRUE(encodeFrame(0, 2)->key_frame());
  EXPECT_FALSE(encodeFrame(0, 3)->key_frame());
}

class CodecTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<VideoCodec> {};

std::string codecName(const ::testing::TestParamInfo<VideoCodec>& info) {
  return info.param == VideoCodec::kH264 ? "H264" : "HEVC";
}

TEST_P(CodecTest, NoKeyFramesOfNvencsOwnPastThePresetsInterval) {
  start(makeSettings(64, 32, 1.0f, GetParam()), 1);
  // With the preset's GOP of N frames, NVENC's own next key frame would be frame N + 1, so the
  // loop has to run one frame past the interval to see that it does not come.
  for (uint64_t id = 1; id <= standin::kPresetGopLength + 1; id++) {
    const Video* video = encodeFrame(0, id);
    ASSERT_NE(video, nullptr) << "frame " << id;
    ASSERT_EQ(pictureOf(video).idr, id == 1) << "frame " << id;
    EXPECT_EQ(video->key_frame(), id == 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, ::testing::Values(VideoCodec::kH264, VideoCodec::kHEVC), codecName);

// --- failures while encoding ------------------------------------------------

class FrameFailureTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<InjectedFailure> {};

// Frame 1 succeeds, one call fails during frame 2, and frame 3 must work again. The present-done
// value normally reaches 2 even for a frame that was given up. Where the signal call itself is
// what fails, the test can ask for no more than the 1 left by the first frame.
TEST_P(FrameFailureTest, ReachesItsLineAndTheEncoderGoesOn) {
  const InjectedFailure& c = GetParam();
  start(makeSettings(), 1);
  encodeFrame(0, 1);
  const EncoderFrameStats before = encoder->getLastFrameStats();
  standin::failCall(c.function, c.result);
  const Video* video = encodeFrame(0, 2);
  EXPECT_TRUE(log.contains(kLogError, c.expectedLine)) << c.expectedLine;
  EXPECT_EQ(video != nullptr, c.delivered);
  EXPECT_EQ(recorder->userData(1), tagOf(2));
  // Given up or not, the encoder is done with the target.
  EXPECT_TRUE(
      renderer->waitPresentDone(c.function == std::string("cuSignalExternalSemaphoresAsync") ? 1 : 2, kHangGuard));
  if (!c.delivered) {
    // A frame that was given up has a start but no matching end, so host metrics must not count on
    // the two coming in pairs.
    EXPECT_THAT(recorder->eventLog(), ElementsAre("start 1", "end 1", "video 1", "start 2", "empty"));
    // The statistics go on describing the last frame that completed.
    const EncoderFrameStats after = encoder->getLastFrameStats();
    EXPECT_EQ(after.encodeStartToEncodeEndMs, before.encodeStartToEncodeEndMs);
  }
  const Video* next = encodeFrame(0, 3);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(pictureOf(next).digest, renderer->digest(0));
}

// Failures fall into two groups. Without the wait, the mapping or the encode call there is no
// picture, so the frame is given up. The events and the present-done signal are not needed to
// produce the video, so those failures are logged and the frame is still delivered. 123456791 is
// the display time of frame 2.
INSTANTIATE_TEST_SUITE_P(
    Calls, FrameFailureTest,
    ::testing::Values(InjectedFailure{"Wait", "cuWaitExternalSemaphoresAsync", standin::kCudaErrorInvalidValue,
                                      "Failed to wait semaphore (CUDA_ERROR_INVALID_VALUE)", false},
                      InjectedFailure{"Encode", "nvEncEncodePicture", NV_ENC_ERR_ENCODER_BUSY,
                                      "Failed to encode frame at T: 123456791 (", false},
                      InjectedFailure{"Map", "nvEncMapInputResource", NV_ENC_ERR_MAP_FAILED,
                                      "Failed to encode frame at T: 123456791 (", false},
                      InjectedFailure{"CreateEvent", "cuEventCreate", standin::kCudaErrorOutOfMemory,
                                      "Failed to create encode start event (CUDA_ERROR_OUT_OF_MEMORY)", true},
                      InjectedFailure{"RecordEvent", "cuEventRecord", standin::kCudaErrorInvalidHandle,
                                      "Failed to record encode start event (CUDA_ERROR_INVALID_HANDLE)", true},
                      InjectedFailure{"Signal", "cuSignalExternalSemaphoresAsync", standin::kCudaErrorInvalidValue,
                                      "Failed to signal semaphore (CUDA_ERROR_INVALID_VALUE)", true}),
    caseName);

TEST_F(NvVideoEncoderTest, FailedBitrateChangeGivesTheFrameUpAndIsRetried) {
  start(makeSettings(), 1);
  encodeFrame(0, 1);
  // The request stays pending until a reconfiguration succeeds. Frame 2 is lost and the reported
  // bitrate stays at 20000000, then frame 3 applies the 10000000 without a second call to
  // setBitrate.
  encoder->setBitrate(10000000);
  standin::failCall("nvEncReconfigureEncoder", NV_ENC_ERR_INVALID_PARAM);
  EXPECT_EQ(encodeFrame(0, 2), nullptr);
  EXPECT_EQ(encoder->getBitrate(), 20000000u);
  const Video* video = encodeFrame(0, 3);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->bitrate(), 10000000u);
}

// --- diagnostic files -------------------------------------------------------

TEST_F(NvVideoEncoderTest, BitstreamFileHoldsEveryDeliveredBitstream) {
  // The directory and the variable have to be in place before start() creates the encoder, which
  // looks for both.
  test::ScopedTmpDir tmp;
  ScopedEnv save("VX_VIDEO_ENCODER_SAVE_BITSTREAM", "");
  start(makeSettings(128, 64), 2);
  std::string expected;
  for (uint64_t id = 1; id <= 4; id++) {
    // Puts a change of size in the middle of the file, 128 x 64 and then 64 x 32, so the file must
    // carry the new parameter sets for the later frames to be decodable.
    if (id == 3) encoder->setResolutionScale(0.5f);
    const Video* video = encodeFrame(id % 2, id);
    ASSERT_NE(video, nullptr);
    expected += video->encoded_bitstream();
  }
  const fs::path path = tmp.path() / "bitstream.hevc";
  EXPECT_TRUE(log.contains(kLogInfo, "Writing bitstream to: " + path.string()));
  // Destroying the encoder closes the file; read earlier, it could lack data still held in a
  // buffer.
  encoder.reset();
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(picturesOf(expected).size(), 4u);
  std::string error;
  // A new follower reads the file from its beginning, as a player would, independently of the one
  // in the recorder.
  EXPECT_TRUE(standin::StreamFollower().follow(picturesOf(expected), &error)) << error;
  EXPECT_FALSE(fs::exists(tmp.path() / "virtual_128x64.rgba"));
}

TEST_F(NvVideoEncoderTest, RawFrameFileGetsOnlyTwoViewFrames) {
  test::ScopedTmpDir tmp;
  ScopedEnv save("VX_VIDEO_ENCODER_SAVE_RAW_FRAMES", "1");
  start(makeSettings(64, 32), 2);
  // The view counts are 1, 2, 3 and 2, so just the second and fourth frames, from images 1 and 0,
  // belong in the file.
  encodeFrame(0, 1, 1);
  encodeFrame(1, 2, 2);
  encodeFrame(0, 3, 3);
  encodeFrame(0, 4, 2);
  const fs::path path = tmp.path() / "virtual_64x32.rgba";
  EXPECT_TRUE(log.contains(kLogInfo, "Writing raw frames to: " + path.string()));
  const std::string image1(reinterpret_cast<const char*>(renderer->pixels(1)), renderer->imageSize());
  // Image 0 was filled three times. Its pixels now are those of frame 4, the one written, so a
  // dump of frame 1 or 3 by mistake would not match.
  const std::string image0(reinterpret_cast<const char*>(renderer->pixels(0)), renderer->imageSize());
  encoder.reset();
  EXPECT_EQ(readFile(path), image1 + image0);
  EXPECT_FALSE(fs::exists(tmp.path() / "bitstream.hevc"));
}

TEST_F(NvVideoEncoderTest, RawFrameFileOfYuvInputIsNamedYuv) {
  test::ScopedTmpDir tmp;
  ScopedEnv save("VX_VIDEO_ENCODER_SAVE_RAW_FRAMES", "1");
  VideoCodecSettings settings = makeSettings(32, 16);
  settings.yuvInput = true;
  start(settings, 1);
  encodeFrame(0, 1, 2);
  encoder.reset();
  // Four bytes for each pixel of the 32 x 16 image, 2048 in all, which is one frame.
  EXPECT_EQ(fs::file_size(tmp.path() / "virtual_32x16.yuv"), 4u * 32 * 16);
}

class RawDumpFailureTest : public NvVideoEncoderTest, public ::testing::WithParamInterface<InjectedFailure> {};

TEST_P(RawDumpFailureTest, StillDeliversTheFrameAndDumpsTheNextOne) {
  const InjectedFailure& c = GetParam();
  test::ScopedTmpDir tmp;
  ScopedEnv save("VX_VIDEO_ENCODER_SAVE_RAW_FRAMES", "1");
  start(makeSettings(64, 32), 1);
  standin::failCall(c.function, c.result);
  const Video* failed = encodeFrame(0, 1, 2);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(log.contains(kLogError, c.expectedLine)) << c.expectedLine;
  // Checked before the next frame is encoded, since that fills the same image with other pixels
  // and changes its digest.
  EXPECT_EQ(pictureOf(failed).digest, renderer->digest(0));
  ASSERT_NE(encodeFrame(0, 2, 2), nullptr);
  // Holds the pixels of the second frame. The file must consist of these alone, so the failed dump
  // may not leave a partial frame behind, and a single failure must not switch dumping off.
  const std::string image(reinterpret_cast<const char*>(renderer->pixels(0)), renderer->imageSize());
  encoder.reset();
  EXPECT_EQ(readFile(tmp.path() / "virtual_64x32.rgba"), image);
}

INSTANTIATE_TEST_SUITE_P(Calls, RawDumpFailureTest,
                         ::testing::Values(InjectedFailure{"Allocation", "cuMemAllocHost_v2",
                                                           standin::kCudaErrorOutOfMemory,
                                                           "CUDA driver API error CUDA_ERROR_OUT_OF_MEMORY"},
                                           InjectedFailure{"Copy", "cuMemcpy2D_v2", standin::kCudaErrorInvalidValue,
                                                           "CUDA driver API error CUDA_ERROR_INVALID_VALUE"}),
                         caseName);

TEST_F(NvVideoEncoderTest, DiagnosticFilesArePrivateAndNotInherited) {
  test::ScopedTmpDir tmp;
  ScopedEnv bitstream("VX_VIDEO_ENCODER_SAVE_BITSTREAM", "1");
  ScopedEnv raw("VX_VIDEO_ENCODER_SAVE_RAW_FRAMES", "1");
  // With an empty umask the permissions found on the files are exactly those that the encoder
  // asked for; the usual mask could hide a mode that is too wide. The umask belongs to the whole
  // process, so it also applies to the encoder's threads.
  const mode_t savedUmask = ::umask(0);
  start(makeSettings(64, 32), 1);
  ASSERT_NE(encodeFrame(0, 1, 2), nullptr);  // the encode thread has opened both
  ::umask(savedUmask);
  for (const char* name : {"bitstream.hevc", "virtual_64x32.rgba"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::permissionsOf(tmp.path() / name), 0600u);
    // Read while the encoder is alive, since the flags belong to an open descriptor and are gone
    // once the file is closed.
    const std::optional<int> flags = test::openFlagsOf(tmp.path() / name);
    ASSERT_TRUE(flags);
    EXPECT_TRUE(*flags & O_CLOEXEC);
  }
}

// Links that another user put in the shared temporary directory under the
// files' names are refused, and their targets left alone.
TEST_F(NvVideoEncoderTest, PlantedDiagnosticFileLinksAreNotWrittenThrough) {
  test::ScopedTmpDir tmp;
  ScopedEnv bitstream("VX_VIDEO_ENCODER_SAVE_BITSTREAM", "1");
  ScopedEnv raw("VX_VIDEO_ENCODER_SAVE_RAW_FRAMES", "1");
  const fs::path victim = tmp.path() / "victim";
  std::ofstream(victim) << "precious";
  // The links are created before the encoder starts, so they are already in place when it opens
  // its files.
  for (const char* name : {"bitstream.hevc", "virtual_64x32.rgba"}) fs::create_symlink(victim, tmp.path() / name);
  start(makeSettings(64, 32), 1);
  // Two views, so that the raw frame file is attempted as well as the bitstream file. The frame is
  // delivered although neither could be opened.
  EXPECT_NE(encodeFrame(0, 1, 2), nullptr);
  // Comes before reading the target, so that anything the encoder might have buffered for it would
  // have been written by then.
  encoder.reset();
  EXPECT_EQ(readFile(victim), "precious");
  for (const char* name : {"bitstream.hevc", "virtual_64x32.rgba"}) {
    const std::string path = (tmp.path() / name).string();
    EXPECT_TRUE(log.contains(kLogWarn, "Unable to open diagnostic file " + path + ": Symbolic link refused")) << path;
  }
}

TEST_F(NvVideoEncoderTest, UnreadableTemporaryDirectoryDisablesOnlyTheFile) {
  test::ScopedTmpDir tmp;
  const fs::path notADirectory = tmp.path() / "file";
  std::ofstream(notADirectory) << "x";
  // Points TMPDIR at a regular file, so looking up the temporary directory fails. It is declared
  // after `tmp` and therefore undone first, which restores the variable before the directory
  // object is destroyed.
  ScopedEnv tmpdir("TMPDIR", notADirectory.c_str());
  ScopedEnv save("VX_VIDEO_ENCODER_SAVE_BITSTREAM", "1");
  start(makeSettings(), 1);
  EXPECT_NE(encodeFrame(0, 1), nullptr);
  EXPECT_TRUE(log.contains(kLogError, "Error while reading temporary directory location: ("));
  // The failed lookup costs only the diagnostic output: the frame above was delivered, and no file
  // is announced as being written.
  EXPECT_FALSE(log.contains("Writing bitstream to"));
}

}  // namespace
}  // namespace velto::remote
