// Helpers for the metrics tests: a scratch directory of their own, a reader
// for record files as a user would read them, and a probe that drives the
// writer's wall clock and tells when it has dealt with a record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "proto_metrics_base.h"
#include "record_file.h"
#include "velto_remote.pb.h"

namespace velto::test {

// A fresh directory below the system temporary directory, removed with all
// its contents at destruction.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Record files are read as a user reads them, with the metrics reader tool.
using tools::readRecordFile;
using tools::RecordFile;
using tools::StoredRecord;

// The upstream_message_id of each record, parsed by its type word; tests
// use that field as a marker. Records of type 0 give 0.
std::vector<uint32_t> markers(const RecordFile& file);

std::unique_ptr<remote::HostFrameMetrics> hostRecord(uint32_t marker);
std::unique_ptr<remote::ClientFrameMetrics> clientRecord(uint32_t marker);

// Sets an environment variable for its lifetime and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

// Fake wall clock for the writer plus a count of the records it has dealt
// with, so tests wait on conditions instead of sleeping.
class WriterProbe {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr auto kHangGuard = std::chrono::seconds(60);

  explicit WriterProbe(Clock::time_point start = Clock::time_point(std::chrono::hours(24 * 365 * 50)));

  remote::ProtoMetricsBase::WriterHooks hooks();
  void set(Clock::time_point now) { nowNs_ = now.time_since_epoch().count(); }
  Clock::time_point start() const { return start_; }
  // Waits until the writer has dealt with `count` records in total.
  bool waitHandled(uint64_t count);

 private:
  const Clock::time_point start_;
  std::atomic<Clock::rep> nowNs_;
  std::mutex mutex_;
  std::condition_variable condition_;
  uint64_t handled_ = 0;
};

}  // namespace velto::test
