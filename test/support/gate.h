// Holds a thread inside a callback until the test lets it go, so that a test
// can stop a component's thread at a chosen point without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hang_guard.h"

namespace velto::test {

class Gate {
 public:
  void arm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
  }
  // Called by the callback: blocks once the gate is armed, until it opens.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed || opened) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [this] { return opened; });
  }
  // Whether a thread has been held; false after `guard`, a hang guard only.
  bool waitHeld(std::chrono::seconds guard = kHangGuard) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, guard, [this] { return held; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    cv.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool held = false;
  bool opened = false;
};

}  // namespace velto::test
