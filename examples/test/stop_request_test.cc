#include "stop_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "hang_guard.h"
#include "host_session.h"

namespace velto::examples {
namespace {

// A send waits, as the library's does while a client that stopped reading
// keeps the stream's queue full, until the transport stops.
class StalledTransport : public remote::TransportHost {
 public:
  bool start(const std::string& address, std::shared_ptr<Delegate> delegate) override {
    return TransportHost::start(address, std::move(delegate));
  }
  bool stop() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    return TransportHost::stop();
  }
  bool send(std::unique_ptr<remote::DownstreamMessage>) override {
    std::unique_lock<std::mutex> lock(mutex_);
    senderWaits_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, test::kHangGuard, [this] { return stopped_; });
    return false;
  }
  bool sendUnreliably(std::unique_ptr<remote::DownstreamMessage>) override { return false; }
  bool hasUnreliableSupport() const override { return false; }
  float congestionRatio() const override { return 0; }
  uint64_t congestionWindow() const override { return 0; }
  bool isClientConnected() const override { return true; }
  uint32_t getMaxUnreliableMsgSize() const override { return 0; }

  bool waitForSender() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test::kHangGuard, [this] { return senderWaits_; });
  }
  bool stopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool senderWaits_ = false;
  bool stopped_ = false;
};

// In a child of its own: the signal goes to the whole process, and every
// thread of it must block it.
TEST(StopRequest, ASignalEndsTheSendThatAStalledClientHolds) {
  const test::ChildResult result = test::runInChild({}, [] {
    StopRequest stop;
    auto transport = std::make_shared<StalledTransport>();
    auto session = std::make_shared<HostSession>();
    session->attach(transport, {}, {});
    stop.setAction([session] { session->stop(); });
    std::thread signaller([&] {
      if (transport->waitForSender()) kill(getpid(), SIGTERM);
    });
    // The encoder's delegate, on the thread that renders: it sends the frame.
    session->onFrameEncoded(std::make_unique<remote::Video>(), nullptr);
    const bool stoppedBeforeTheGuard = transport->stopped();
    signaller.join();
    stop.clearAction();
    _exit(stop.requested() && stoppedBeforeTheGuard && session->counters().framesRefused == 1 ? 0 : 1);
  });
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
}

}  // namespace
}  // namespace velto::examples
