// What every network-fault case shares, whatever it runs through (engines,
// transports, the entry classes): its scale per build, its hang guard, the
// lines of figures it writes, and the skip when the machine cannot give it
// a faulty network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fault_network.h"

namespace velto::test {

// Sanitizer builds run every case, on a smaller scale: CI runs the suite
// plain, under ASan and under TSan, and the sanitizers slow the engines'
// threads several times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// Where a host transport listens in the host's namespace. The namespaces
// are the test's own, so a fixed port meets nothing else.
inline const std::string kFaultHostAddress = std::string(FaultNetwork::kHostIp) + ":4433";

// Guard against a hang of a case that runs through a faulty link; never
// used to order events.
inline constexpr std::chrono::seconds kFaultGuard{240};

inline int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return secondsBetween(start, std::chrono::steady_clock::now());
}

inline std::string fixed(double value, int digits = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Writes one line of a case's figures to the test's output and to its
// XML record.
inline void report(const std::string& key, const std::string& line) {
  std::printf("[ figures  ] %s: %s\n", key.c_str(), line.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty(key, line);
}

// Skips the case when the machine cannot give it a faulty network; fails it
// when the machine can but the set-up breaks.
#define VELTO_MAKE_FAULT_NETWORK(network, options)                                              \
  do {                                                                                          \
    const std::string missing = ::velto::test::FaultNetwork::missingPrerequisite(options);      \
    if (!missing.empty()) GTEST_SKIP() << "no faulty network on this machine: " << missing;     \
    std::string whyNot;                                                                         \
    network = ::velto::test::FaultNetwork::create(options, whyNot);                             \
    ASSERT_NE(network, nullptr) << "faulty network set-up failed: " << whyNot;                  \
  } while (0)

}  // namespace velto::test
