/*
 * Drives the no-op client and host metrics through their events and checks that nothing comes of
 * it: no observer is called and no storage is offered. The observers are strict mocks without
 * expectations, so a single call to one fails the test and the event calls need no assertions of
 * their own. A last test checks that sub-records passed as movable pointers stay with the caller.
 */
#include "null_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace velto::remote {
namespace {

using namespace std::chrono_literals;

// Mocked only so that StrictMock can turn an unexpected observe into a failure; a plain mock would
// merely warn.
class MockClientObserver : public ClientFrameStatsObserver {
 public:
  MOCK_METHOD(void, observe, (const ClientFrameMetrics&), (override));
};

class MockHostObserver : public HostFrameStatsObserver {
 public:
  MOCK_METHOD(void, observe, (const HostFrameMetrics&), (override));
};

TEST(NullClientMetrics, CallsNoObserverAndHasNoStorage) {
  auto observer = std::make_shared<testing::StrictMock<MockClientObserver>>();
  // Client metrics accept observers of both record kinds, so both are registered before the first
  // event.
  auto hostObserver = std::make_shared<testing::StrictMock<MockHostObserver>>();
  NullClientMetrics metrics;
  metrics.addObserver(observer);
  metrics.addHostObserver(hostObserver);

  const RenderedFrameId frame(7);
  const ScanoutFrameId scanout(3);
  const auto now = std::chrono::steady_clock::now();
  metrics.UpstreamMessageSent(UpstreamMessageId(1));
  metrics.VideoReceiveEnd(frame, 100, UpstreamMessageId(2), now);
  metrics.FrameDecodeStart(frame);
  metrics.FrameDecodeEnd(frame);
  metrics.FrameRenderStart(frame, scanout, now);
  metrics.FrameRenderEnd(frame, scanout);
  metrics.FrameDisplayStart(frame, scanout);
  metrics.FrameDisplayEnd(frame, scanout);
  // The no-op object does not take these messages over, so the temporaries free them at the end of
  // the statement.
  metrics.FrameGraphicsInfo(scanout, std::make_unique<GraphicsClientPerformanceInfo>());
  metrics.FrameGraphicsSessionTimingData(scanout, std::make_unique<GraphicsSessionCompositorTimingData>(),
                                         std::make_unique<GraphicsSessionClientTimingData>());
  metrics.audioBufferWaitEnd(10us);
  metrics.audioFrameWaitEnd(10us);
  metrics.audioFrameDrop(10us);
  metrics.headposePredictedVariation(frame, 0.25f, 0.5f);
  metrics.headposeReprojectionVariation(frame, 0.25f, 0.5f);
  // Hands over a finished host record, which must not reach the host observer either.
  metrics.appendHostFrameMetrics(HostFrameMetrics());

  // The result is null rather than a storage that does nothing, so callers have to check it before
  // use.
  EXPECT_EQ(metrics.getStorageInterface(), nullptr);
}

// Host metrics are given one observer kind only, for host records.
TEST(NullHostMetrics, CallsNoObserverAndHasNoStorage) {
  auto observer = std::make_shared<testing::StrictMock<MockHostObserver>>();
  NullHostMetrics metrics;
  metrics.addObserver(observer);

  const RenderedFrameId frame(7);
  metrics.UpstreamMessageReceived(UpstreamMessageId(1));
  metrics.VideoSentStart(frame, 100, 5);
  metrics.VideoSentEnd(frame, 2);
  metrics.LayerCommitStart(frame, 1.5f);
  metrics.FrameEncodeStart(frame);
  metrics.FrameEncodeEnd(frame);
  metrics.EngineWaitFrameStart(frame);
  metrics.EngineWaitFrameEnd(frame);
  metrics.EngineBeginFrame(frame);
  metrics.EngineEndFrame(frame);
  metrics.EngineFrameDiscarded(frame);
  metrics.EngineGpuWorkDone(frame);
  metrics.EngineFrameLatch(frame, RenderedFrameId(8));
  // The counterpart of the client side's appendHostFrameMetrics: a finished client record goes in
  // and nothing is shown.
  metrics.appendClientFrameMetrics(ClientFrameMetrics());

  EXPECT_EQ(metrics.getStorageInterface(), nullptr);
}

// std::move is only a cast; the pointer is emptied when something is constructed or assigned from
// it. The test therefore holds only while the parameters are rvalue references that the no-op
// methods leave alone. Taking them by value would empty the caller's pointers.
TEST(NullClientMetrics, LeavesTheSubRecordsWithTheCaller) {
  NullClientMetrics metrics;
  auto perfInfo = std::make_unique<GraphicsClientPerformanceInfo>();
  perfInfo->set_dropped_frames(4);
  metrics.FrameGraphicsInfo(ScanoutFrameId(1), std::move(perfInfo));
  ASSERT_NE(perfInfo, nullptr);
  // The content has to survive as well, not just the pointer.
  EXPECT_EQ(perfInfo->dropped_frames(), 4u);

  auto compositor = std::make_unique<GraphicsSessionCompositorTimingData>();
  auto client = std::make_unique<GraphicsSessionClientTimingData>();
  // Each of the two pointers is checked, since either could be taken on its own.
  metrics.FrameGraphicsSessionTimingData(ScanoutFrameId(1), std::move(compositor), std::move(client));
  EXPECT_NE(compositor, nullptr);
  EXPECT_NE(client, nullptr);
}

}  // namespace
}  // namespace velto::remote
