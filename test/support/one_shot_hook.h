// A piece of a test that runs once, inside the next call of a callback and
// on the callback's thread, so that a test can have a component's own thread
// call the component: stop or destroy it from inside its delegate, say.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace velto::test {

class OneShotHook {
 public:
  void set(std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex);
    pending = std::move(action);
  }
  // Called by the callback: runs the action set last, if any, once.
  void run() {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(mutex);
      action.swap(pending);
    }
    if (action) action();
  }

 private:
  std::mutex mutex;
  std::function<void()> pending;
};

}  // namespace velto::test
