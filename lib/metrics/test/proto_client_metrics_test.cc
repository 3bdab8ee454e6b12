/*
 * Checks the client-side recorder from its event calls to the file it leaves behind. A fixture
 * opens a recorder in a scratch directory, the tests call its events, and the resulting records
 * are seen either by observers, during the call itself, or in client_metrics.dat once the recorder
 * has been destroyed. Writing happens in the background, so a test that reads the file first waits
 * until the expected number of records has been handled.
 */
#include "proto_client_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics_files.h"
#include "event_cases.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using google::protobuf::util::MessageDifferencer;

// The low 32 bits of 2^32 + 5 are 5, so the expected records show that a wide id is cut to its low
// half and not clamped to the largest 32-bit value.
constexpr uint64_t kWideFrame = (uint64_t{1} << 32) + 5;  // recorded as 5
// Compiles only where size_t has 64 bits: shifting a 32-bit one by 32 places is not allowed in a
// constant expression.
constexpr size_t kWideSize = (size_t{1} << 32) + 10;      // recorded as 10
// 1,234,567,999 ns: 1,234,567 whole microseconds.
const std::chrono::steady_clock::time_point kPoint{std::chrono::nanoseconds(1234567999)};

class RecordingClientMetrics : public ::testing::Test {
 protected:
  // The hooks go in before openFile, which starts the writer, so that the probe counts from the
  // first record on.
  void SetUp() override {
    owned = std::make_unique<ProtoClientMetrics>();
    owned->setWriterHooksForTesting(probe.hooks());
    ASSERT_TRUE(owned->openFile(scratch.path().string(), true));
  }

  // Waits until `count` records have been written, then closes the file.
  test::RecordFile finish(uint64_t count) {
    // `count` is the total since the start of the test, not since the last wait. Without the wait,
    // destruction could leave records that are still queued out of the file.
    EXPECT_TRUE(probe.waitHandled(count));
    owned.reset();
    return test::readRecordFile(scratch.path() / "client_metrics.dat");
  }

  // Members are destroyed in reverse order, so `owned` goes first, while the probe behind its
  // hooks and the directory it writes to still exist.
  test::ScratchDirectory scratch;
  test::WriterProbe probe;
  std::unique_ptr<ProtoClientMetrics> owned;
  // Must not be used after finish(), which leaves `owned` null.
  ProtoClientMetrics& metrics() { return *owned; }
};

// Where a case names a time field, its expected-record function leaves that field out, because the
// moment of the call cannot be known beforehand. All the other fields are given as exact numbers.
TEST_F(RecordingClientMetrics, EachEventGivesOneRecordWithItsFields) {
  const RenderedFrameId frame(kWideFrame);
  const ScanoutFrameId scanout(3);
  const std::vector<test::EventCase<ClientMetrics, ClientFrameMetrics>> cases = {
      {"UpstreamMessageSent", [](ClientMetrics& m) { m.UpstreamMessageSent(UpstreamMessageId(77)); },
       "upstream_message_sent_t", [](ClientFrameMetrics& r) { r.set_upstream_message_id(77); }},
      {"VideoReceiveEnd", [&](ClientMetrics& m) { m.VideoReceiveEnd(frame, kWideSize, UpstreamMessageId(9), kPoint); },
       "video_receive_end_t",
       [](ClientFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         r.set_video_size(10);
         r.set_upstream_message_id(9);
         // The time point is truncated, not rounded: the 999 ns left over would otherwise give
         // 1234568.
         r.set_video_receive_start_t(1234567);
       }},
      {"FrameDecodeStart", [&](ClientMetrics& m) { m.FrameDecodeStart(frame); }, "decode_start_t",
       [](ClientFrameMetrics& r) { r.set_rendered_frame_id(5); }},
      {"FrameDecodeEnd", [&](ClientMetrics& m) { m.FrameDecodeEnd(frame); }, "decode_end_t",
       [](ClientFrameMetrics& r) { r.set_rendered_frame_id(5); }},
      {"FrameRenderStart", [&](ClientMetrics& m) { m.FrameRenderStart(frame, scanout, kPoint); }, "render_start_t",
       [](ClientFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         r.set_scanout_frame_id(3);
         r.set_predicted_display_t(1234567);
       }},
      {"FrameRenderEnd", [&](ClientMetrics& m) { m.FrameRenderEnd(frame, scanout); }, "render_end_t",
       [](ClientFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         r.set_scanout_frame_id(3);
       }},
      {"FrameDisplayStart", [&](ClientMetrics& m) { m.FrameDisplayStart(frame, scanout); }, "display_start_t",
       [](ClientFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         r.set_scanout_frame_id(3);
       }},
      {"FrameDisplayEnd", [&](ClientMetrics& m) { m.FrameDisplayEnd(frame, scanout); }, "display_end_t",
       [](ClientFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         r.set_scanout_frame_id(3);
       }},
      {"FrameGraphicsInfo",
       [&](ClientMetrics& m) {
         // Built inside the lambda because the event takes the object over, so each call needs a
         // fresh one.
         auto info = std::make_unique<GraphicsClientPerformanceInfo>();
         info->set_dropped_frames(4);
         m.FrameGraphicsInfo(scanout, std::move(info));
       },
       "",
       [](ClientFrameMetrics& r) {
         r.set_scanout_frame_id(3);
         // The case after this one passes nullptr and expects the sub-record to be left out, with
         // the scanout id still recorded.
         r.mutable_graphics_client_perf_info()->set_dropped_frames(4);
       }},
      {"FrameGraphicsInfo without info", [&](ClientMetrics& m) { m.FrameGraphicsInfo(scanout, nullptr); }, "",
       [](ClientFrameMetrics& r) { r.set_scanout_frame_id(3); }},
      {"FrameGraphicsSessionTimingData",
       [&](ClientMetrics& m) {
         auto compositor = std::make_unique<GraphicsSessionCompositorTimingData>();
         compositor->set_vsync_t(8);
         auto client = std::make_unique<GraphicsSessionClientTimingData>();
         client->set_frame_end_t(9);
         // Both parts go in with one call and must end up in a single record under the same
         // scanout id.
         m.FrameGraphicsSessionTimingData(scanout, std::move(compositor), std::move(client));
       },
       "",
       [](ClientFrameMetrics& r) {
         r.set_scanout_frame_id(3);
         r.mutable_graphics_session_compositor_timing_data()->set_vsync_t(8);
         r.mutable_graphics_session_client_timing_data()->set_frame_end_t(9);
       }},
      {"audioBufferWaitEnd", [](ClientMetrics& m) { m.audioBufferWaitEnd(1500us); }, "",
       [](ClientFrameMetrics& r) { r.set_audio_buffer_wait_t(1500); }},
      {"audioFrameWaitEnd", [](ClientMetrics& m) { m.audioFrameWaitEnd(1500us); }, "",
       [](ClientFrameMetrics& r) { r.set_audio_frame_wait_t(1500); }},
      {"audioFrameDrop", [](ClientMetrics& m) { m.audioFrameDrop(1500us); }, "",
       [](ClientFrameMetrics& r) { r.set_audio_frame_wait_drop_t(1500); }},
      {"headposePredictedVariation", [&](ClientMetrics& m) { m.headposePredictedVariation(frame, 0.25f, 0.5f); }, "",
       [](ClientFrameMetrics& r) {
         // 0.25 and 0.5 are exact in binary floating point, so these values can be compared for
         // equality.
         r.set_headpose_predicted_variation_m(0.25f);
         r.set_headpose_predicted_variation_rads(0.5f);
         r.set_rendered_frame_id(5);
       }},
      {"headposeReprojectionVariation",
       [&](ClientMetrics& m) { m.headposeReprojectionVariation(frame, 0.25f, 0.5f); }, "",
       [](ClientFrameMetrics& r) {
         r.set_headpose_reprojection_variation_m(0.25f);
         r.set_headpose_reprojection_variation_rads(0.5f);
         r.set_rendered_frame_id(5);
       }},
  };

  auto observer = std::make_shared<test::RecordingClientObserver>();
  metrics().addObserver(observer);
  // The cast makes the calls go through the ClientMetrics interface, which is the type the lambdas
  // take.
  test::checkEventCases(static_cast<ClientMetrics&>(metrics()), *observer, cases);
}

// std::move alone changes nothing. The pointers are null afterwards only if the call really moved
// from them, which is what the checks rely on.
TEST_F(RecordingClientMetrics, TakesOverTheSubRecords) {
  auto info = std::make_unique<GraphicsClientPerformanceInfo>();
  metrics().FrameGraphicsInfo(ScanoutFrameId(1), std::move(info));
  EXPECT_EQ(info, nullptr);

  auto compositor = std::make_unique<GraphicsSessionCompositorTimingData>();
  auto client = std::make_unique<GraphicsSessionClientTimingData>();
  metrics().FrameGraphicsSessionTimingData(ScanoutFrameId(1), std::move(compositor), std::move(client));
  EXPECT_EQ(compositor, nullptr);
  EXPECT_EQ(client, nullptr);
}

TEST_F(RecordingClientMetrics, AppendedHostRecordsReachOnlyTheHostObservers) {
  auto clientObserver = std::make_shared<test::RecordingClientObserver>();
  auto hostObserver = std::make_shared<test::RecordingHostObserver>();
  metrics().addObserver(clientObserver);
  metrics().addHostObserver(hostObserver);

  HostFrameMetrics peer;
  peer.set_upstream_message_id(31);
  peer.set_encode_end_t(99);
  metrics().appendHostFrameMetrics(peer);
  // No wait is needed here: observers are called within the append, not from the writer's thread.
  EXPECT_TRUE(clientObserver->records.empty());
  ASSERT_EQ(hostObserver->records.size(), 1u);
  EXPECT_TRUE(MessageDifferencer::Equals(hostObserver->records.front(), peer));

  // The opposite direction: an event of the recorder's own raises the client count from 0 to 1 and
  // leaves the host count at 1.
  metrics().FrameDecodeStart(RenderedFrameId(1));
  EXPECT_EQ(clientObserver->records.size(), 1u);
  EXPECT_EQ(hostObserver->records.size(), 1u);
}

TEST_F(RecordingClientMetrics, WritesOwnAndAppendedRecordsWithoutObservers) {
  HostFrameMetrics peer;
  peer.set_upstream_message_id(31);
  metrics().appendHostFrameMetrics(peer);
  metrics().UpstreamMessageSent(UpstreamMessageId(32));
  const test::RecordFile read = finish(2);
  EXPECT_TRUE(read.complete);
  ASSERT_EQ(read.records.size(), 2u);
  // The type word follows the message, not the recorder that writes it: the appended host record
  // has 2, the recorder's own record has 1.
  EXPECT_EQ(read.records[0].type, 2u);
  EXPECT_EQ(read.records[1].type, 1u);
  EXPECT_EQ(test::markers(read), (std::vector<uint32_t>{31, 32}));
}

TEST_F(RecordingClientMetrics, ItsStorageIsItsOwnWriter) {
  MetricsStorageIfc* storage = metrics().getStorageInterface();
  ASSERT_NE(storage, nullptr);
  // The upcast goes by way of ProtoMetricsBase, so the comparison picks out that base's storage
  // part of this same object.
  EXPECT_EQ(storage, static_cast<MetricsStorageIfc*>(static_cast<ProtoMetricsBase*>(owned.get())));

  metrics().FrameDecodeEnd(RenderedFrameId(1));
  // The first record has to be in the file before the clear. If it were still queued, it could
  // land in the new file and make two records there.
  ASSERT_TRUE(probe.waitHandled(1));
  EXPECT_TRUE(storage->clearStorage());
  metrics().FrameDecodeEnd(RenderedFrameId(2));
  // Two records were handled although the file holds one, because the probe's count runs on across
  // clearStorage.
  const test::RecordFile read = finish(2);
  ASSERT_EQ(read.records.size(), 1u);
  ClientFrameMetrics record;
  ASSERT_TRUE(record.ParseFromString(read.records[0].bytes));
  EXPECT_EQ(record.rendered_frame_id(), 2u);
}

TEST_F(RecordingClientMetrics, ClearStorageReportsAFailedReopening) {
  const fs::path moved = scratch.path().string() + ".moved";
  fs::rename(scratch.path(), moved);
  // A plain file under the directory's name makes the reopening fail even for root, whom
  // permission bits would not stop.
  std::ofstream(scratch.path()) << "not a directory";
  EXPECT_FALSE(metrics().getStorageInterface()->clearStorage());
  // Puts the real directory back, so that `scratch` names it again and no moved copy stays behind.
  fs::remove(scratch.path());
  fs::rename(moved, scratch.path());
}

// Notes, when the metrics object releases it, whether the file was already
// closed by then.
class FileCheckingObserver : public ClientFrameStatsObserver {
 public:
  FileCheckingObserver(fs::path file, bool* closedFirst) : file_(std::move(file)), closedFirst_(closedFirst) {}
  ~FileCheckingObserver() override {
    // Runs when the last reference goes. A file that is still open would not read as complete with
    // its one record.
    const test::RecordFile read = test::readRecordFile(file_);
    *closedFirst_ = read.complete && read.records.size() == 1;
  }
  void observe(const ClientFrameMetrics&) override {}

 private:
  fs::path file_;
  // Points to a local of the test, which must outlive the recorder.
  bool* closedFirst_;
};

TEST_F(RecordingClientMetrics, ReleasesItsObserversAfterClosingTheFile) {
  bool closedFirst = false;
  // The recorder gets the only reference, so the observer's destructor runs exactly when the
  // recorder lets go of it.
  metrics().addObserver(std::make_shared<FileCheckingObserver>(scratch.path() / "client_metrics.dat", &closedFirst));
  metrics().FrameDecodeStart(RenderedFrameId(1));
  finish(1);
  EXPECT_TRUE(closedFirst);
}

}  // namespace
}  // namespace velto::remote
