// A mutex that knows which thread holds it, so that a thread that may
// already hold the lock (a callback running under it) can tell instead of
// trying to take it a second time.
#pragma once

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log.h"

namespace velto::remote {

class OwnedMutex {
 public:
  // A thread that takes it again would wait for itself for good: that is
  // said, and the process ends, rather than hang without a word.
  void lock() {
    if (heldByCurrentThread()) {
      _stub_log(kTagTransport, kLogError,
                "The engine lock is taken again by the thread that holds it: an engine call that waits for the "
                "engine, made from inside one of its callbacks. Aborting.");
      std::abort();
    }
    mutex.lock();
    owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  bool try_lock() {
    if (!mutex.try_lock()) return false;
    owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }

  void unlock() {
    owner.store(std::thread::id(), std::memory_order_relaxed);
    mutex.unlock();
  }

  // Only the holder ever stores its own id, and clears it before it lets
  // go, so a relaxed read is exact for the asking thread.
  bool heldByCurrentThread() const { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
};

}  // namespace velto::remote
