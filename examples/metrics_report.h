// The end-of-run figures that the examples read back from the metrics files,
// with the record reader of tools/velto_metrics. A side's file holds its own
// records and the peer's that its application appended; a file is complete
// only once its writer has closed it, when the entry object is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace velto::examples {

// The metrics offer no flush: their writer drains its queue within
// milliseconds of the last event, and what is still queued when the metrics
// object goes is lost. Waits that long; called once nothing reports events
// any more, before the entry object goes.
void letMetricsWriterDrain();

// The summary part read back from the side's metrics file `current` and its
// rotated copies (".1" to ".6"; the ".bak" copy repeats the file and is left
// out), with the record reader: `contents` says whose records they hold. A run with
// more than one connection is told that the files cover the last one.
void printMetricsSection(std::ostream& out, const std::filesystem::path& current, const std::string& contents,
                         uint64_t connections);

// "PATH (N bytes)", or "PATH (not written)".
std::string describeFile(const std::filesystem::path& path);

}  // namespace velto::examples
