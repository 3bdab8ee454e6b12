/*
 * Checks what the host-side recorder hands to its observers and what it writes to
 * host_metrics.dat. An event gives one record, which observers receive before the call returns and
 * a background writer puts into the file later. Records appended from the client side go to the
 * file alone. Tests on observers therefore need no wait, while the test that reads the file waits
 * for the handled records and then destroys the recorder.
 */
#include "proto_host_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "metrics_files.h"
#include "event_cases.h"

namespace velto::remote {
namespace {


// Ids are cut to their low 32 bits, and those of 2^32 + 5 are 5.
constexpr uint64_t kWideFrame = (uint64_t{1} << 32) + 5;  // recorded as 5
constexpr size_t kWideSize = (size_t{1} << 32) + 10;      // recorded as 10

class RecordingHostMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    owned = std::make_unique<ProtoHostMetrics>();
    // Has to precede openFile, since the writer started there may handle records at once.
    owned->setWriterHooksForTesting(probe.hooks());
    ASSERT_TRUE(owned->openFile(scratch.path().string(), true));
  }

  // Ends the recorder's life: destroying it closes the file, and metrics() must not be called
  // afterwards.
  test::RecordFile finish(uint64_t count) {
    EXPECT_TRUE(probe.waitHandled(count));
    owned.reset();
    return test::readRecordFile(scratch.path() / "host_metrics.dat");
  }

  ProtoHostMetrics& metrics() { return *owned; }

  // `owned` is declared last and so destroyed first, before the probe and the directory it uses.
  test::ScratchDirectory scratch;
  test::WriterProbe probe;
  std::unique_ptr<ProtoHostMetrics> owned;
};

TEST_F(RecordingHostMetrics, EachEventGivesOneRecordWithItsFields) {
  const RenderedFrameId frame(kWideFrame);
  // The same id is recorded as app_frame_id by the engine events and as rendered_frame_id by the
  // encode events, so a mix-up of the two fields shows.
  const auto appFrameOnly = [](HostFrameMetrics& r) { r.set_app_frame_id(5); };
  const auto frameOnly = [](HostFrameMetrics& r) { r.set_rendered_frame_id(5); };
  const std::vector<test::EventCase<HostMetrics, HostFrameMetrics>> cases = {
      {"UpstreamMessageReceived", [](HostMetrics& m) { m.UpstreamMessageReceived(UpstreamMessageId(77)); },
       "upstream_message_received_t", [](HostFrameMetrics& r) { r.set_upstream_message_id(77); }},
      {"VideoSentStart", [&](HostMetrics& m) { m.VideoSentStart(frame, kWideSize, uint64_t{1} << 40); },
       "video_sent_start_t",
       [](HostFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         r.set_video_size(10);
         // 2^40 comes back whole, unlike the id and the size above, which lose their upper half.
         r.set_target_display_t(uint64_t{1} << 40);
       }},
      {"VideoSentEnd", [&](HostMetrics& m) { m.VideoSentEnd(frame, uint64_t{1} << 33); }, "video_sent_end_t",
       [](HostFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         // A cut to 32 bits would turn 2^33 into 0, so this value shows that the count keeps its
         // full width.
         r.set_video_stream_packets_dropped(uint64_t{1} << 33);
       }},
      {"LayerCommitStart", [&](HostMetrics& m) { m.LayerCommitStart(frame, 2.5f); }, "layer_commit_start_t",
       [](HostFrameMetrics& r) {
         r.set_rendered_frame_id(5);
         r.set_video_stream_queue_depth(2.5f);
       }},
      {"FrameEncodeStart", [&](HostMetrics& m) { m.FrameEncodeStart(frame); }, "encode_start_t", frameOnly},
      {"FrameEncodeEnd", [&](HostMetrics& m) { m.FrameEncodeEnd(frame); }, "encode_end_t", frameOnly},
      {"EngineWaitFrameStart", [&](HostMetrics& m) { m.EngineWaitFrameStart(frame); }, "engine_wait_frame_start_t",
       appFrameOnly},
      {"EngineWaitFrameEnd", [&](HostMetrics& m) { m.EngineWaitFrameEnd(frame); }, "engine_wait_frame_end_t",
       appFrameOnly},
      {"EngineBeginFrame", [&](HostMetrics& m) { m.EngineBeginFrame(frame); }, "engine_begin_frame_t", appFrameOnly},
      {"EngineEndFrame", [&](HostMetrics& m) { m.EngineEndFrame(frame); }, "engine_end_frame_t", appFrameOnly},
      {"EngineFrameDiscarded", [&](HostMetrics& m) { m.EngineFrameDiscarded(frame); }, "engine_frame_discarded_t",
       appFrameOnly},
      {"EngineGpuWorkDone", [&](HostMetrics& m) { m.EngineGpuWorkDone(frame); }, "engine_gpu_work_done_t",
       appFrameOnly},
      {"EngineFrameLatch", [&](HostMetrics& m) { m.EngineFrameLatch(frame, RenderedFrameId(6)); }, "frame_latch_t",
       [](HostFrameMetrics& r) {
         // The latch event ties two ids together. They differ, 5 and 6, so that swapped arguments
         // would show.
         r.set_app_frame_id(5);
         r.set_rendered_frame_id(6);
       }},
  };

  auto observer = std::make_shared<test::RecordingHostObserver>();
  metrics().addObserver(observer);
  test::checkEventCases(static_cast<HostMetrics&>(metrics()), *observer, cases);
}

// Appends its own address to a shared list on every record.
class OrderObserver : public HostFrameStatsObserver {
 public:
  // The list belongs to the test and must outlive every call to observe().
  explicit OrderObserver(std::vector<const void*>* calls) : calls_(calls) {}
  void observe(const HostFrameMetrics&) override { calls_->push_back(this); }

 private:
  std::vector<const void*>* calls_;
};

TEST_F(RecordingHostMetrics, CallsEachObserverOnceInAscendingAddressOrder) {
  std::vector<const void*> calls;
  std::vector<std::shared_ptr<OrderObserver>> observers;
  for (int i = 0; i < 8; ++i) observers.push_back(std::make_shared<OrderObserver>(&calls));
  // Registers them in descending order, the reverse of the expected calls, so that calling in
  // order of registration cannot pass by chance.
  std::sort(observers.begin(), observers.end(), [](const auto& a, const auto& b) { return a.get() > b.get(); });
  for (const auto& observer : observers) metrics().addObserver(observer);
  // If duplicates were kept, the single event below would give nine calls instead of eight.
  metrics().addObserver(observers.front());  // a second time

  metrics().FrameEncodeStart(RenderedFrameId(1));
  std::vector<const void*> expected;
  for (const auto& observer : observers) expected.push_back(observer.get());
  // Turns the descending list into the ascending order in which the calls must come.
  std::reverse(expected.begin(), expected.end());
  EXPECT_EQ(calls, expected);
}

TEST_F(RecordingHostMetrics, AppendedClientRecordsReachNoObserverButTheFile) {
  auto observer = std::make_shared<test::RecordingHostObserver>();
  metrics().addObserver(observer);
  ClientFrameMetrics peer;
  peer.set_upstream_message_id(41);
  peer.set_display_end_t(7);
  metrics().appendClientFrameMetrics(peer);
  EXPECT_TRUE(observer->records.empty());
  metrics().UpstreamMessageReceived(UpstreamMessageId(42));

  const test::RecordFile read = finish(2);
  EXPECT_TRUE(read.complete);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].type, 1u);
  // The appended record is written unchanged: its bytes equal the peer's own serialization.
  EXPECT_EQ(read.records[0].bytes, peer.SerializeAsString());
  EXPECT_EQ(read.records[1].type, 2u);
  // The markers, 41 then 42, show that appended and own records share one queue and keep their
  // order.
  EXPECT_EQ(test::markers(read), (std::vector<uint32_t>{41, 42}));
}

}  // namespace
}  // namespace velto::remote
