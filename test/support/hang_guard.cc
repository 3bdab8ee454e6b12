/*
 * Runs a body on a worker thread and waits on a future, since a plain join has no time limit.
 */
#include "hang_guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace velto::test {

void finishWithinHangGuard(const char* what, const std::function<void()>& body) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread worker([&body, &finished] {
    body();
    finished.set_value();
  });
  if (done.wait_for(kHangGuard) == std::future_status::ready) {
    worker.join();
    return;
  }
  ADD_FAILURE() << what << " has not finished after " << kHangGuard.count() << " s";
  // _Exit need not flush stdio, so buffered output, the failure report included, could be lost
  // without this.
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace velto::test
