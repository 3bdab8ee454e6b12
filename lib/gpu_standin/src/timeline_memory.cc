/*
 * Keeps a timeline counter in shared memory and lets the threads or processes that map it sleep
 * until it reaches a value. A signal stores the counter, then bumps the wake sequence, then wakes
 * the sleepers; a wait samples the sequence, then tests the counter, then sleeps only while the
 * sequence still equals the sample. Both orders matter: reversing either could leave a waiter
 * asleep past a signal.
 */
#include "timeline_memory.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace velto::standin {
namespace {

uint64_t* counter(void* memory) { return static_cast<uint64_t*>(memory); }
uint32_t* sequence(void* memory) { return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(memory) + 8); }

}  // namespace

uint64_t timelineValue(const void* memory) {
  return __atomic_load_n(static_cast<const uint64_t*>(memory), __ATOMIC_ACQUIRE);
}

void timelineSignal(void* memory, uint64_t value) {
  __atomic_store_n(counter(memory), value, __ATOMIC_RELEASE);
  __atomic_add_fetch(sequence(memory), 1, __ATOMIC_RELEASE);
  syscall(SYS_futex, sequence(memory), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool timelineWaitUntil(void* memory, uint64_t value, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Read the sequence before the counter: a signal in between bumps the
    // sequence, so FUTEX_WAIT returns at once instead of missing the wake.
    const uint32_t seen = __atomic_load_n(sequence(memory), __ATOMIC_ACQUIRE);
    // Tested before the deadline, so a value already reached returns true even when `until` has
    // passed.
    if (timelineValue(memory) >= value) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec timeout {};
    // For example, 1500000000 ns becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
    timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(ns % 1000000000);
    // The result is ignored: a wake, a changed sequence, an interruption and a timeout all lead
    // back to the checks above. The timeout is relative, so it is recomputed from the fixed
    // deadline on each pass.
    syscall(SYS_futex, sequence(memory), FUTEX_WAIT, seen, &timeout, nullptr, 0);
  }
}

}  // namespace velto::standin
