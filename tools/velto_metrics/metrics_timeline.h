// Joins the records of one or more metrics files into one row per rendered
// frame and per upstream message, and derives the figures of a run from
// them. Timestamps are microseconds of each side's monotonic clock, so the
// latencies across the two sides mean something only when both ran on one
// machine or on machines whose monotonic clocks were aligned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "record_file.h"
#include "velto_remote.pb.h"

namespace velto::tools {

using remote::ClientFrameMetrics;
using remote::HostFrameMetrics;

// A field is 0 when no record carried it.
struct FrameRow {
  uint32_t videoSize = 0;
  uint64_t encodeStart = 0;
  uint64_t encodeEnd = 0;
  uint64_t sentStart = 0;
  uint64_t sentEnd = 0;
  uint64_t receiveStart = 0;
  uint64_t receiveEnd = 0;
  uint64_t decodeStart = 0;
  uint64_t decodeEnd = 0;
  uint64_t displayStart = 0;
  std::optional<uint64_t> packetsDropped;
};

struct UpstreamRow {
  uint64_t sent = 0;
  uint64_t received = 0;
};

struct FileInfo {
  std::filesystem::path path;
  RecordFileScan scan;
  size_t clientRecords = 0;
  size_t hostRecords = 0;
  size_t otherRecords = 0;  // unknown type or not parsable
};

// How much of a file a report holds.
enum class FileCondition {
  kWhole,     // every record, and nothing else in the file
  kDamaged,   // the records before a fault (a file that ends inside a gzip
              // member, damaged gzip data or records, unreadable records)
  kUnusable,  // none: the file cannot be opened or holds no metrics record
};
FileCondition conditionOf(const FileInfo& file);
// The faults of a damaged file, joined by ", " ("ends inside a gzip
// member, damaged records"); empty for a whole one.
std::string faultsOf(const FileInfo& file);
// Why an unusable file gives no record ("Is a directory", "holds no
// metrics record"); empty for the others.
std::string unusableReason(const FileInfo& file);

// Nearest-rank percentiles of a set of durations, in microseconds.
struct Distribution {
  size_t count = 0;
  uint64_t p50 = 0;
  uint64_t p99 = 0;
  uint64_t max = 0;
};

Distribution distributionOf(std::vector<uint64_t> values);
// "1.25 ms" for 1250 microseconds.
std::string formatMillis(uint64_t micros);

struct RunSummary {
  size_t framesEncoded = 0;
  size_t framesSent = 0;
  size_t framesReceived = 0;
  Distribution sendToReceive;  // host send start to client receipt
  Distribution encode;         // encode start to end
  uint64_t packetsLost = 0;
  size_t upstreamSent = 0;
  size_t upstreamReceived = 0;
  Distribution upstreamLatency;  // client send to host receipt
};

class MetricsTimeline {
 public:
  // Reads every record of `file`; a record seen twice (a side's own record
  // and the copy its peer appended) counts once.
  FileInfo addFile(const std::filesystem::path& file);
  void add(const HostFrameMetrics& record);
  void add(const ClientFrameMetrics& record);

  const std::map<uint32_t, FrameRow>& frames() const { return frames_; }
  const std::map<uint32_t, UpstreamRow>& upstream() const { return upstream_; }
  RunSummary summarize() const;

 private:
  std::map<uint32_t, FrameRow> frames_;
  std::map<uint32_t, UpstreamRow> upstream_;
};

// Plain-text report of a run: one line per file, then the figures.
void printSummary(std::ostream& out, const std::vector<FileInfo>& files, const RunSummary& summary);
// One row per frame, with a header row; empty cells for missing times.
void writeCsv(std::ostream& out, const MetricsTimeline& timeline);

}  // namespace velto::tools
