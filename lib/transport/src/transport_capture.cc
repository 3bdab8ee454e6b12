/*
 * Writes upstream messages to one process-wide file whose stream, path and on/off flag are static
 * state. Enabling opens a fresh file before it raises the flag, and disabling lowers the flag
 * before it closes the file, both under the mutex. Recording tests the flag without the lock, then
 * again relies on the open stream once it holds the lock.
 */
#include "transport_capture.h"

#include <chrono>

#include "log.h"

namespace velto::remote {

std::atomic<bool> TransportCapture::capture_{false};
std::string TransportCapture::capture_location_;
std::ofstream TransportCapture::capture_file_;
std::mutex TransportCapture::mutex_;

void TransportCapture::enableProtoCapture(const std::string& path) {
  _stub_log(kTagTransport, kLogDebug, "Enabling proto capture to location: %s", path.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  capture_location_ = path;
  if (capture_file_.is_open()) capture_file_.close();
  capture_file_.clear();
  capture_file_.open(capture_location_, std::ios::binary | std::ios::out | std::ios::trunc);
  capture_ = true;
}

void TransportCapture::disableProtoCapture() {
  _stub_log(kTagTransport, kLogDebug, "Disabling proto capture");
  std::lock_guard<std::mutex> lock(mutex_);
  capture_ = false;
  if (capture_file_.is_open()) capture_file_.close();
}

void TransportCapture::captureMessage(const UpstreamMessage& message) {
  if (!capture_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The flag may have dropped while this thread waited for the lock, and it stays true after a
  // failed open or write, so the open stream decides.
  if (!capture_file_.is_open()) return;

  UpstreamRecord record;
  // Read under the lock, so times never decrease down the file.
  record.set_messagetime(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count()));
  *record.mutable_message() = message;

  const std::string bytes = record.SerializeAsString();
  // Not through operator<<, which would follow an imbued locale's digit
  // grouping.
  const std::string size = std::to_string(bytes.size());
  capture_file_.write(size.data(), static_cast<std::streamsize>(size.size()));
  capture_file_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!capture_file_) {
    _stub_log(kTagTransport, kLogError, "Failed writing message to capture");
    capture_file_.close();
  }
}

}  // namespace velto::remote
