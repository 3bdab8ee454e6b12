/*
 * Gives the metrics tests marked records, and a directory, an environment and a clock that they
 * control. A marker set by hostRecord or clientRecord comes back from markers in file order, so a
 * test can compare whole sequences. The hooks of WriterProbe run on the writer thread while the
 * test thread sets the time and waits: the time is shared through an atomic, the count through a
 * mutex and a condition variable.
 */
#include "metrics_files.h"

#include <stdlib.h>

#include <stdexcept>

namespace velto::test {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, which
  // afterwards holds the real name.
  std::string pattern = (fs::temp_directory_path() / "velto_metrics_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // The error_code overload reports failures without throwing, as a destructor must not throw; a
  // failed removal is ignored.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<uint32_t> markers(const RecordFile& file) {
  std::vector<uint32_t> result;
  for (const auto& record : file.records) {
    // Each record yields one entry, so positions match the file. A host record marked 5, a type 0
    // record and a client record marked 7 give 5, 0, 7. A record that fails to parse also gives 0.
    uint32_t marker = 0;
    if (record.type == remote::METRICS_STRUCT_TYPE_HOST_FRAME_METRICS) {
      remote::HostFrameMetrics host;
      if (host.ParseFromString(record.bytes)) marker = host.upstream_message_id();
    } else if (record.type == remote::METRICS_STRUCT_TYPE_CLIENT_FRAME_METRICS) {
      remote::ClientFrameMetrics client;
      if (client.ParseFromString(record.bytes)) marker = client.upstream_message_id();
    }
    result.push_back(marker);
  }
  return result;
}

std::unique_ptr<remote::HostFrameMetrics> hostRecord(uint32_t marker) {
  auto record = std::make_unique<remote::HostFrameMetrics>();
  record->set_upstream_message_id(marker);
  return record;
}

std::unique_ptr<remote::ClientFrameMetrics> clientRecord(uint32_t marker) {
  auto record = std::make_unique<remote::ClientFrameMetrics>();
  record->set_upstream_message_id(marker);
  return record;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = getenv(name)) {
    // The flag tells a variable that was set but empty from one that was unset. The value is
    // copied at once because setenv may invalidate the pointer from getenv.
    hadValue_ = true;
    oldValue_ = old;
  }
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (hadValue_) {
    setenv(name_.c_str(), oldValue_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

WriterProbe::WriterProbe(Clock::time_point start) : start_(start), nowNs_(start.time_since_epoch().count()) {}

remote::ProtoMetricsBase::WriterHooks WriterProbe::hooks() {
  remote::ProtoMetricsBase::WriterHooks hooks;
  // Both hooks capture `this`, so the probe must outlive the writer that calls them.
  hooks.wallClock = [this] { return Clock::time_point(Clock::duration(nowNs_.load())); };
  hooks.recordHandled = [this] {
    // Counting under the mutex keeps a waiter from missing the change between testing the count
    // and going to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_;
    condition_.notify_all();
  };
  return hooks;
}

// The count runs from construction and is never reset: after waiting for 3, two more records mean
// waiting for 5. Returns false if kHangGuard runs out first.
bool WriterProbe::waitHandled(uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return condition_.wait_for(lock, kHangGuard, [&] { return handled_ >= count; });
}

}  // namespace velto::test
