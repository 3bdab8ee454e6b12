// Ends an example program's run early and cleanly on SIGINT or SIGTERM. The
// signals are blocked in every thread of the program and taken by a watcher
// thread of this object's own, which sets the flag that the main loop looks
// at and runs the program's stop action: a main thread that waits in the
// library (a host's send that a stalled client holds up) is woken by the
// action stopping the transport, which it may do from another thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace velto::examples {

class StopRequest {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
  // that it starts later: construct it in main before anything starts a
  // thread. Ends the program (status 1) when no watcher can be set up.
  StopRequest();
  // Stops and joins the watcher; the signals stay blocked.
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

  bool requested() const { return requested_.load(); }

  // `action` runs once, on the watcher thread, when the request comes, or at
  // once on this thread if it already came. It replaces an action not yet
  // run.
  void setAction(std::function<void()> action);
  // Drops an action that has not run; returns only once an action that is
  // running has returned, so that the program may then use, stop or release
  // what the action touches.
  void clearAction();

 private:
  void watch();
  void request();

  std::atomic<bool> requested_{false};
  std::mutex actionMutex_;  // guards action_; held while the action runs
  std::function<void()> action_;
  int signalFd_ = -1;
  int wakeFd_ = -1;  // an eventfd that the destructor raises to end the watcher
  std::thread watcher_;
};

}  // namespace velto::examples
