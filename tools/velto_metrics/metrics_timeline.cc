/*
 * Merges metrics records into two ordered maps, one keyed by rendered frame id and one by upstream
 * message id, and derives a run's figures from them. addFile scans a file and hands each parsed
 * record to an add overload, which fills only the fields still at 0, so sides may be read in
 * either order and copies change nothing. Zero means "not recorded" for every time and size.
 * summarize and writeCsv compute durations from the rows present when they are called, so the
 * files have to be added first.
 */
#include "metrics_timeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velto::tools {

namespace {

// The first record to carry a time keeps it: copies are identical.
void keep(uint64_t& field, uint64_t value) {
  // A value of 0 leaves the field open, so a later record that does carry the time can still fill
  // it.
  if (field == 0) field = value;
}

void keepSize(uint32_t& field, uint32_t value) {
  if (field == 0) field = value;
}

std::string describe(const Distribution& d) {
  // The percentiles of an empty set are zeros and would otherwise print as a measured 0.00 ms.
  if (d.count == 0) return "no samples";
  return "p50 " + formatMillis(d.p50) + ", p99 " + formatMillis(d.p99) + ", max " + formatMillis(d.max) + " (" +
         std::to_string(d.count) + " samples)";
}

// Both times known and in order; a pair out of order means unaligned clocks
// and is left out rather than wrapped.
void addSpan(std::vector<uint64_t>& into, uint64_t from, uint64_t to) {
  // Equal times pass and count as a sample of 0.
  if (from != 0 && to != 0 && to >= from) into.push_back(to - from);
}

// The comma comes first, so the caller writes the row's first column itself.
void cell(std::ostream& out, uint64_t value) {
  out << ',';
  if (value != 0) out << value;
}

}  // namespace

FileCondition conditionOf(const FileInfo& file) {
  // This test has to come first: faultsOf returns an empty string for an unopened file, which
  // would then pass as whole.
  if (!file.scan.opened || file.hostRecords + file.clientRecords == 0) return FileCondition::kUnusable;
  return faultsOf(file).empty() ? FileCondition::kWhole : FileCondition::kDamaged;
}

std::string faultsOf(const FileInfo& file) {
  const RecordFileScan& scan = file.scan;
  if (!scan.opened) return "";
  std::vector<std::string> faults;
  if (file.otherRecords) faults.push_back(std::to_string(file.otherRecords) + " unreadable");
  // A read error or damaged data also leaves `complete` false, so the more specific causes are
  // tested first and one of the three is named.
  if (scan.error != 0) {
    faults.push_back(std::string("a read failed part way (") + std::strerror(scan.error) + ")");
  } else if (scan.gzipDamaged) {
    faults.push_back("damaged gzip data");
  } else if (!scan.complete) {
    faults.push_back("ends inside a gzip member");
  }
  // Outside the chain above, because a file can end inside a member and in the middle of a record
  // at once; both are then listed.
  if (!scan.wellFormed) faults.push_back("damaged records");
  std::string joined;
  for (const std::string& fault : faults) joined += (joined.empty() ? "" : ", ") + fault;
  return joined;
}

std::string unusableReason(const FileInfo& file) {
  if (!file.scan.opened) return std::strerror(file.scan.error);
  if (file.hostRecords + file.clientRecords == 0) return "holds no metrics record";
  return "";
}

std::string formatMillis(uint64_t micros) {
  char text[32];
  // The largest 64-bit value has 17 digits before the point here, 23 characters in all, so the
  // buffer holds any input.
  std::snprintf(text, sizeof(text), "%.2f ms", static_cast<double>(micros) / 1000.0);
  return text;
}

Distribution distributionOf(std::vector<uint64_t> values) {
  Distribution d;
  d.count = values.size();
  // Returning here also protects `rank`, whose index would wrap below zero for an empty set.
  if (values.empty()) return d;
  std::sort(values.begin(), values.end());
  // Rounds size * percent / 100 up, then subtracts one for the index. With 3 values, p50 gives
  // (150 + 99) / 100 = 2, the second value, and p99 gives (297 + 99) / 100 = 3, the last.
  const auto rank = [&](size_t percent) { return values[(values.size() * percent + 99) / 100 - 1]; };
  d.p50 = rank(50);
  d.p99 = rank(99);
  d.max = values.back();
  return d;
}

FileInfo MetricsTimeline::addFile(const std::filesystem::path& file) {
  FileInfo info;
  info.path = file;
  // The callback runs during the scan and touches only the counters, so assigning `scan`
  // afterwards overwrites none of them.
  info.scan = scanRecordFile(file, [&](uint32_t type, const std::string& bytes) {
    if (type == remote::METRICS_STRUCT_TYPE_HOST_FRAME_METRICS) {
      HostFrameMetrics record;
      if (record.ParseFromString(bytes)) {
        add(record);
        ++info.hostRecords;
        return;
      }
    } else if (type == remote::METRICS_STRUCT_TYPE_CLIENT_FRAME_METRICS) {
      ClientFrameMetrics record;
      if (record.ParseFromString(bytes)) {
        add(record);
        ++info.clientRecords;
        return;
      }
    }
    // Reached by unknown types and by known types that fail to parse; parsed records have returned
    // above, so each record raises exactly one counter.
    ++info.otherRecords;
  });
  return info;
}

// Upstream message ids start at 1; the metrics link's own batches carry
// none, and the host records their arrival under id 0 all the same.
void MetricsTimeline::add(const HostFrameMetrics& r) {
  if (r.upstream_message_received_t() != 0 && r.upstream_message_id() != 0) {
    keep(upstream_[r.upstream_message_id()].received, r.upstream_message_received_t());
  }
  // Looking up a row creates it, so a record that carries only upstream data must stop here or it
  // would add a frame that never existed.
  const bool frameEvent = r.encode_start_t() || r.encode_end_t() || r.video_sent_start_t() || r.video_sent_end_t();
  if (!frameEvent) return;
  FrameRow& row = frames_[r.rendered_frame_id()];
  keep(row.encodeStart, r.encode_start_t());
  keep(row.encodeEnd, r.encode_end_t());
  keep(row.sentStart, r.video_sent_start_t());
  keep(row.sentEnd, r.video_sent_end_t());
  keepSize(row.videoSize, r.video_size());
  // Zero drops is a real reading, so an optional marks the missing count. The first record with a
  // sent end time supplies it, which keeps a copy from adding its drops again.
  if (r.video_sent_end_t() != 0 && !row.packetsDropped) row.packetsDropped = r.video_stream_packets_dropped();
}

void MetricsTimeline::add(const ClientFrameMetrics& r) {
  if (r.upstream_message_sent_t() != 0 && r.upstream_message_id() != 0) {
    keep(upstream_[r.upstream_message_id()].sent, r.upstream_message_sent_t());
  }
  // A receive start time alone does not create a row.
  const bool frameEvent = r.video_receive_end_t() || r.decode_start_t() || r.decode_end_t() || r.display_start_t();
  if (!frameEvent) return;
  FrameRow& row = frames_[r.rendered_frame_id()];
  keep(row.receiveStart, r.video_receive_start_t());
  keep(row.receiveEnd, r.video_receive_end_t());
  keep(row.decodeStart, r.decode_start_t());
  keep(row.decodeEnd, r.decode_end_t());
  keep(row.displayStart, r.display_start_t());
  keepSize(row.videoSize, r.video_size());
}

RunSummary MetricsTimeline::summarize() const {
  RunSummary s;
  std::vector<uint64_t> latency, encode, upstreamLatency;
  for (const auto& [id, row] : frames_) {
    // Counts need one time only, so a frame whose pair is left out of the durations still counts
    // here.
    s.framesEncoded += row.encodeEnd != 0;
    s.framesSent += row.sentStart != 0;
    s.framesReceived += row.receiveEnd != 0;
    if (row.packetsDropped) s.packetsLost += *row.packetsDropped;
    addSpan(latency, row.sentStart, row.receiveEnd);
    addSpan(encode, row.encodeStart, row.encodeEnd);
  }
  for (const auto& [id, row] : upstream_) {
    s.upstreamSent += row.sent != 0;
    s.upstreamReceived += row.received != 0;
    addSpan(upstreamLatency, row.sent, row.received);
  }
  s.sendToReceive = distributionOf(std::move(latency));
  s.encode = distributionOf(std::move(encode));
  s.upstreamLatency = distributionOf(std::move(upstreamLatency));
  return s;
}

void printSummary(std::ostream& out, const std::vector<FileInfo>& files, const RunSummary& s) {
  for (const FileInfo& f : files) {
    out << f.path.string() << ": ";
    if (!f.scan.opened) {
      out << "cannot be opened: " << unusableReason(f) << '\n';
      continue;
    }
    out << f.scan.members << (f.scan.members == 1 ? " gzip member, " : " gzip members, ") << f.hostRecords
        << " host and " << f.clientRecords << " client records";
    if (const std::string faults = faultsOf(f); !faults.empty()) out << ", " << faults;
    out << '\n';
  }
  out << "frames: " << s.framesEncoded << " encoded, " << s.framesSent << " sent, " << s.framesReceived
      << " received\n";
  out << "latency, host send to client receipt: " << describe(s.sendToReceive) << '\n';
  out << "encode time: " << describe(s.encode) << '\n';
  out << "packets lost: " << s.packetsLost << '\n';
  out << "upstream messages: " << s.upstreamSent << " sent, " << s.upstreamReceived
      << " received; latency " << describe(s.upstreamLatency) << '\n';
}

void writeCsv(std::ostream& out, const MetricsTimeline& timeline) {
  out << "rendered_frame_id,video_size,encode_start_us,encode_end_us,sent_start_us,sent_end_us,"
         "receive_start_us,receive_end_us,decode_start_us,decode_end_us,display_start_us,packets_dropped,"
         "encode_us,send_to_receive_us\n";
  for (const auto& [id, row] : timeline.frames()) {
    out << id;
    cell(out, row.videoSize);
    // The order must match the header row above.
    for (uint64_t t : {row.encodeStart, row.encodeEnd, row.sentStart, row.sentEnd, row.receiveStart, row.receiveEnd,
                       row.decodeStart, row.decodeEnd, row.displayStart})
      cell(out, t);
    out << ',';
    // A reported 0 is written as 0, unlike the times, where 0 leaves the cell empty.
    if (row.packetsDropped) out << *row.packetsDropped;
    out << ',';
    // A missing end is 0 and fails the comparison with a nonzero start, so one test covers absent
    // and out-of-order ends: 3700 to 3600 leaves the cell empty.
    if (row.encodeStart && row.encodeEnd >= row.encodeStart) out << row.encodeEnd - row.encodeStart;
    out << ',';
    if (row.sentStart && row.receiveEnd >= row.sentStart) out << row.receiveEnd - row.sentStart;
    out << '\n';
  }
}

}  // namespace velto::tools
