// Memory behind an exported timeline semaphore, shared by the renderer fixture
// (which advances it) and the stand-in driver (which waits on and signals it).
//
// Layout, host byte order:
//   offset 0: uint64 counter, the semaphore's current value (only ever raised)
//   offset 8: uint32 wake sequence, bumped after every store of the counter
// Writers store the counter, bump the sequence and wake every futex waiter on
// it; waiters sleep on the sequence, so a wait returns as soon as the counter
// moves, with no polling interval. Both sides map the same memfd MAP_SHARED,
// hence the shared (not process-private) futex operations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velto::standin {

// Size of the memfd behind each exported timeline semaphore.
constexpr size_t kTimelineMemorySize = 64;

// Current counter value.
uint64_t timelineValue(const void* memory);

// Stores `value` as the counter and wakes every waiter.
void timelineSignal(void* memory, uint64_t value);

// Sleeps until the counter is at least `value` or `until` passes, whichever
// comes first. True when the value was reached.
bool timelineWaitUntil(void* memory, uint64_t value, std::chrono::steady_clock::time_point until);

}  // namespace velto::standin
