/*
 * Turns SIGINT and SIGTERM into a polled flag; the handler only stores to a lock-free atomic,
 * which is permitted inside a signal handler.
 */
#include "stop_request.h"

#include <atomic>
#include <csignal>

namespace velto::examples {

namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void onSignal(int) { requested = true; }

}  // namespace

void installStopRequest() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
}

bool stopRequested() { return requested; }

}  // namespace velto::examples
