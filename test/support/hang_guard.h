// The guard of the tests against hangs: generous, for slow and loaded
// machines, and never used to order events.
#pragma once

#include <chrono>
#include <functional>

namespace velto::test {

inline constexpr std::chrono::seconds kHangGuard{20};

// Runs `body` on a thread of its own and waits for it at most kHangGuard.
// A body still running then holds threads and objects that can be neither
// joined nor abandoned safely, so the failure is reported and the process
// ends at once, instead of hanging until ctest's time-out.
void finishWithinHangGuard(const char* what, const std::function<void()>& body);

}  // namespace velto::test
