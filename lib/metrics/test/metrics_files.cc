#include "metrics_files.h"

#include <stdlib.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velto::test {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() {
  std::string pattern = (fs::temp_directory_path() / "velto_metrics_XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

uint32_t readLe32(const std::string& data, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(data[at + i]);
  return value;
}

}  // namespace

RecordFile readRecordFile(const fs::path& file) {
  RecordFile result;
  std::ifstream in(file, std::ios::binary);
  if (!in) return result;
  result.opened = true;
  const std::string compressed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return result;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string plain;
  std::array<char, 65536> buffer;
  bool midMember = false;
  bool corrupt = false;
  bool outputFull = false;
  while (zs.avail_in > 0 || outputFull) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    plain.append(buffer.data(), buffer.size() - zs.avail_out);
    outputFull = zs.avail_out == 0;
    if (rc == Z_STREAM_END) {
      ++result.members;
      midMember = false;
      inflateReset(&zs);  // carry on with the next member
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
    if (rc != Z_OK) {
      corrupt = true;
      break;
    }
    midMember = true;
  }
  inflateEnd(&zs);
  result.complete = !corrupt && !midMember;

  size_t at = 0;
  result.wellFormed = true;
  while (at < plain.size()) {
    if (plain.size() - at < 8) {
      result.wellFormed = false;
      break;
    }
    const uint32_t length = readLe32(plain, at);
    const uint32_t type = readLe32(plain, at + 4);
    if (length == 0 || plain.size() - at - 8 < length) {
      result.wellFormed = false;
      break;
    }
    result.records.push_back({type, plain.substr(at + 8, length)});
    at += 8 + length;
  }
  return result;
}

std::vector<uint32_t> markers(const RecordFile& file) {
  std::vector<uint32_t> result;
  for (const auto& record : file.records) {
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
  hooks.wallClock = [this] { return Clock::time_point(Clock::duration(nowNs_.load())); };
  hooks.recordHandled = [this] {
    std::lock_guard<std::mutex> lock(mutex_);
    ++handled_;
    condition_.notify_all();
  };
  return hooks;
}

bool WriterProbe::waitHandled(uint64_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return condition_.wait_for(lock, kHangGuard, [&] { return handled_ >= count; });
}

}  // namespace velto::test
