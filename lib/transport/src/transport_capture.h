// Records every upstream message that a client transport of this process
// sends successfully into one capture file, while capture is switched on.
//
// The file is a sequence of records with nothing before, between or after
// them. Each record is the byte length N of a serialized UpstreamRecord,
// written as ASCII decimal digits (no sign, no leading zeros), followed by
// those N bytes. A serialized UpstreamRecord never begins with an ASCII
// digit, so a reader takes the digits up to the first other byte as N.
#pragma once

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include "velto_remote.pb.h"

namespace velto::remote {

class TransportCapture {
 public:
  TransportCapture() = delete;

  // Starts a new, empty file at `path` (truncating one that exists) and
  // switches capture on. A path that cannot be opened leaves capture on but
  // writing nothing until capture is enabled again with a usable one.
  static void enableProtoCapture(const std::string& path);
  // Switches capture off and closes the file.
  static void disableProtoCapture();
  // Appends one record of `message` if capture is on; any thread. With
  // capture off this costs one atomic load.
  static void captureMessage(const UpstreamMessage& message);

 private:
  static std::atomic<bool> capture_;
  // The three below are guarded by mutex_, which also keeps the size digits
  // and the bytes of one record together.
  static std::string capture_location_;
  static std::ofstream capture_file_;
  static std::mutex mutex_;
};

}  // namespace velto::remote
