/*
 * Tests the writer that puts records with a length and a type word into a file, backs that file up
 * every five seconds, rotates it every five minutes and clears it on request. Most tests simulate
 * time: they set the probe's wall clock, queue one record and wait until the writer has dealt with
 * it. The periods are looked at when a non-empty record is handled, after it has been written, so
 * the record that triggers a cycle is still part of the copy or the rotated file. Closing and
 * reopening starts a new member in the file, which is why member counts reveal the cycles.
 */
#include "proto_metrics_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "file_probes.h"
#include "log.h"
#include "log_capture.h"
#include "metrics_files.h"
#include "text_file.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::markers;
using test::readRecordFile;
using test::RecordFile;

using Markers = std::vector<uint32_t>;

// Gives each test a writer with an open file and a known start time, from which all offsets in the
// tests count.
class RecordFileWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    writer = std::make_unique<ProtoMetricsBase>("host_metrics.dat");
    writer->setWriterHooksForTesting(probe.hooks());
    ASSERT_TRUE(writer->openFile(dir().string(), true));
    // Once the writer has dealt with a record, it has read its start time
    // from the clock. An empty record is not counted for the periods.
    writer->write(std::make_unique<HostFrameMetrics>());
    // The empty record counts as handled though it is never written, so `handled` stays one ahead
    // of the records in the file.
    ASSERT_TRUE(probe.waitHandled(++handled));
  }

  // A level below the scratch directory, so that openFile has to create it and tests can move it
  // away or put a file in its place.
  fs::path dir() const { return scratch.path() / "metrics"; }
  fs::path file(const std::string& suffix = "") const { return dir() / ("host_metrics.dat" + suffix); }

  // Sets the writer's wall clock to start + `offset`, queues one record and
  // waits until the writer has dealt with it.
  void writeAt(std::chrono::system_clock::duration offset, std::unique_ptr<google::protobuf::Message> record) {
    // Set before the record is queued, as the writer may read the clock as soon as the record
    // arrives.
    probe.set(probe.start() + offset);
    writer->write(std::move(record));
    // A failed ASSERT leaves only this helper. The calling test goes on, with the failure noted.
    ASSERT_TRUE(probe.waitHandled(++handled));
  }
  void writeAt(std::chrono::system_clock::duration offset, uint32_t marker) {
    writeAt(offset, test::hostRecord(marker));
  }

  // Destroys the writer, which closes the file.
  void finish() { writer.reset(); }

  // The writer is declared last and destroyed first, so the probe, the log capture and the
  // directory outlive its thread.
  test::ScratchDirectory scratch;
  test::LogCapture logs;
  test::WriterProbe probe;
  // Total of records dealt with so far, including empty ones and those dropped for want of an open
  // file.
  uint64_t handled = 0;
  std::unique_ptr<ProtoMetricsBase> writer;
};

TEST_F(RecordFileWriter, WritesEachRecordWithItsLengthAndTypeWord) {
  auto client = test::clientRecord(11);
  client->set_decode_start_t(123456789);
  // Serialized before the move, because the record belongs to the writer afterwards.
  const std::string clientBytes = client->SerializeAsString();
  auto other = std::make_unique<Time>();
  other->set_timepoint_ns(42);
  const std::string otherBytes = other->SerializeAsString();

  writeAt(1s, std::move(client));
  writeAt(1s, 22);
  writeAt(1s, std::move(other));
  finish();

  const RecordFile read = readRecordFile(file());
  ASSERT_TRUE(read.opened);
  EXPECT_TRUE(read.complete);
  EXPECT_TRUE(read.wellFormed);
  // All three records come one second after the start, before any period has elapsed, so the file
  // is never reopened.
  EXPECT_EQ(read.members, 1u);
  ASSERT_EQ(read.records.size(), 3u);
  EXPECT_EQ(read.records[0].type, 1u);
  EXPECT_EQ(read.records[0].bytes, clientBytes);
  EXPECT_EQ(read.records[1].type, 2u);
  EXPECT_EQ(read.records[1].bytes, test::hostRecord(22)->SerializeAsString());
  // Type 1 stands for client records and 2 for host records. A message that is neither, such as
  // Time, gets 0.
  EXPECT_EQ(read.records[2].type, 0u);
  EXPECT_EQ(read.records[2].bytes, otherBytes);
}

TEST_F(RecordFileWriter, LargeRecordsAreWrittenWhole) {
  // Bigger than the coded stream's buffer, so it cannot go in directly.
  auto big = std::make_unique<ClientFrameMetrics>();
  big->set_upstream_message_id(5);
  auto* info = big->mutable_graphics_client_perf_info();
  info->set_dropped_frames(1);
  auto record = std::make_unique<UpstreamRecord>();
  // Each copy takes at least 8 bytes with its tags and lengths, so the record comes to 160,000
  // bytes or more.
  for (int i = 0; i < 20000; ++i) *record->mutable_message()->add_client_frame_metrics() = *big;
  const std::string bytes = record->SerializeAsString();
  writeAt(1s, std::move(record));
  writeAt(1s, 6);
  finish();

  const RecordFile read = readRecordFile(file());
  EXPECT_TRUE(read.complete);
  EXPECT_TRUE(read.wellFormed);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].bytes, bytes);
  // The big record is neither a client nor a host record, so it shows up as 0 among the markers.
  EXPECT_EQ(markers(read), (Markers{0, 6}));
}

TEST_F(RecordFileWriter, AnEmptyRecordIsNeitherWrittenNorCountedForThePeriods) {
  // Six seconds is past the back-up period, yet a record without content does not set off the
  // cycle.
  writeAt(6s, std::make_unique<HostFrameMetrics>());  // serializes to nothing
  EXPECT_FALSE(fs::exists(file(".bak")));

  // The clock has not moved since the empty record. Only the content makes the difference.
  writeAt(6s, 1);  // the period is due: this record starts the cycle
  EXPECT_TRUE(fs::exists(file(".bak")));
  finish();

  const RecordFile read = readRecordFile(file());
  EXPECT_TRUE(read.complete);
  // One member was closed for the copy, the other was opened after it and holds no records.
  EXPECT_EQ(read.members, 2u);
  EXPECT_EQ(markers(read), (Markers{1}));
}

TEST_F(RecordFileWriter, EveryFiveSecondsTheFileIsBackedUpAndContinuedInANewMember) {
  // The cycles fall at 5 s and 10 s. The records at 6 s and 9 s come only one and four seconds
  // after the first reopening, so they just add to the second member.
  writeAt(1s, 1);
  EXPECT_FALSE(fs::exists(file(".bak")));
  writeAt(5s, 2);  // closes, backs up, reopens
  writeAt(6s, 3);
  writeAt(9s, 4);
  writeAt(10s, 5);  // five seconds after the previous reopening
  writeAt(11s, 6);

  const RecordFile backup = readRecordFile(file(".bak"));
  EXPECT_TRUE(backup.complete);
  EXPECT_TRUE(backup.wellFormed);
  // The copy made at 10 s replaced the one made at 5 s. Its members hold 1, 2 and 3, 4, 5.
  EXPECT_EQ(backup.members, 2u);
  EXPECT_EQ(markers(backup), (Markers{1, 2, 3, 4, 5}));

  finish();
  const RecordFile read = readRecordFile(file());
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(read.members, 3u);
  EXPECT_EQ(markers(read), (Markers{1, 2, 3, 4, 5, 6}));
}

TEST_F(RecordFileWriter, RotatesThroughSixNumberedFilesThenReusesTheFirst) {
  writeAt(5s, 100);  // a back-up cycle before any rotation
  // Record k triggers the k-th rotation and so ends up in the file it moves away. Both periods are
  // due each time and the rotation wins, so no back-up runs in this loop.
  for (uint32_t k = 1; k <= 7; ++k) writeAt(k * 5min, k);
  finish();

  // This name first held 100 and 1. The seventh rotation starts over at .1 and replaces them.
  EXPECT_EQ(markers(readRecordFile(file(".1"))), (Markers{7}));
  for (uint32_t k = 2; k <= 6; ++k) EXPECT_EQ(markers(readRecordFile(file("." + std::to_string(k)))), Markers{k});
  EXPECT_FALSE(fs::exists(file(".7")));
  // The rotations did not touch the copy of the last back-up cycle.
  EXPECT_EQ(markers(readRecordFile(file(".bak"))), (Markers{100}));

  const RecordFile current = readRecordFile(file());
  EXPECT_TRUE(current.complete);
  // Record 7 left with the last rotation, and nothing was written after it.
  EXPECT_TRUE(current.records.empty());
}

TEST_F(RecordFileWriter, TheFirstRotationTakesEverythingSinceTheStart) {
  writeAt(5s, 1);
  writeAt(4min, 2);
  writeAt(5min, 3);
  writeAt(5min, 4);  // the rotation did not renew the back-up period
  finish();

  const RecordFile rotated = readRecordFile(file(".1"));
  EXPECT_TRUE(rotated.complete);
  // The back-ups at 5 s and at 4 min each closed a member, and the rotation closed the third: one
  // record in each.
  EXPECT_EQ(rotated.members, 3u);
  EXPECT_EQ(markers(rotated), (Markers{1, 2, 3}));
  // If the rotation had renewed the back-up period, .bak would still hold 1 and 2 from the cycle
  // at four minutes.
  EXPECT_EQ(markers(readRecordFile(file(".bak"))), (Markers{4}));
  EXPECT_EQ(markers(readRecordFile(file())), (Markers{4}));
}

TEST_F(RecordFileWriter, AForwardClockJumpTriggersTheDueCycleABackwardOneDelaysIt) {
  writeAt(-10min, 1);  // backward: nothing is due
  // The step back does not move the start time, so four seconds is still short of the first
  // period.
  writeAt(4s, 2);
  EXPECT_FALSE(fs::exists(file(".bak")));
  EXPECT_FALSE(fs::exists(file(".1")));

  writeAt(10min, 3);  // forward past both periods: rotation comes first
  EXPECT_EQ(markers(readRecordFile(file(".1"))), (Markers{1, 2, 3}));
  // One record sets off at most one cycle, so the back-up has to wait for the next record.
  EXPECT_FALSE(fs::exists(file(".bak")));

  // The rotation period has just begun anew at this same clock value, which leaves only the
  // back-up due.
  writeAt(10min, 4);  // the back-up period is overdue as well
  EXPECT_EQ(markers(readRecordFile(file(".bak"))), (Markers{4}));

  writeAt(-1h, 5);  // back again: neither period elapses
  EXPECT_EQ(markers(readRecordFile(file(".bak"))), (Markers{4}));
  EXPECT_FALSE(fs::exists(file(".2")));
}

// A file name to plant beside the record file, and whether clearStorage must delete it.
struct CleanupCase {
  std::string name;
  bool removed;
};

// Names to be removed are the file's own name followed by one digit from 1 to 9, by .bak, or by
// both in that order. A 0, two digits, other endings and other prefixes stay. .9 goes as well,
// although rotation itself stops at .6.
TEST_F(RecordFileWriter, ClearStorageRemovesExactlyItsOwnFiles) {
  const std::vector<CleanupCase> cases = {
      {"host_metrics.dat.1", true},      {"host_metrics.dat.6", true},
      {"host_metrics.dat.9", true},      {"host_metrics.dat.bak", true},    {"host_metrics.dat.1.bak", true},
      {"host_metrics.dat.9.bak", true},  {"host_metrics.dat.10", false},    {"host_metrics.dat.0", false},
      {"host_metrics.dat.bak.1", false}, {"host_metrics.dat.1.bak.", false}, {"xhost_metrics.dat", false},
      {"host_metricsXdat", false},       {"host_metrics.dat.b", false},     {"client_metrics.dat", false},
      {"client_metrics.dat.1", false},   {"notes.txt", false},
  };
  writeAt(1s, 1);
  for (const auto& c : cases) std::ofstream(dir() / c.name) << "x";
  fs::create_directory(dir() / "sub");
  std::ofstream(dir() / "sub" / "host_metrics.dat.1") << "x";

  ASSERT_TRUE(writer->clearStorage());
  // The file must be gone exactly when `removed` is true, so the check covers wrongly kept and
  // wrongly deleted names alike.
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(dir() / c.name), c.removed) << c.name;
  // A matching name one level down survives: the clean-up does not descend into subdirectories.
  EXPECT_TRUE(fs::exists(dir() / "sub" / "host_metrics.dat.1"));
  finish();
  const RecordFile current = readRecordFile(file());
  EXPECT_TRUE(current.opened);
  EXPECT_TRUE(current.records.empty());
}

TEST_F(RecordFileWriter, ClearStorageStartsAnEmptyFileAndRestartsTheNumbering) {
  writeAt(1s, 1);
  writeAt(5min, 2);  // rotation into .1
  ASSERT_TRUE(fs::exists(file(".1")));
  ASSERT_TRUE(writer->clearStorage());
  EXPECT_FALSE(fs::exists(file(".1")));

  writeAt(5min + 1s, 3);
  // The new writer may have read its start time at 5 min or, if its thread was slow, at 5 min + 1
  // s. This moment is at least five minutes after both.
  writeAt(10min + 2s, 4);  // the new writer's periods start afresh: a rotation, numbered 1 again
  finish();
  EXPECT_EQ(markers(readRecordFile(file(".1"))), (Markers{3, 4}));
  EXPECT_FALSE(fs::exists(file(".2")));
}

TEST_F(RecordFileWriter, RecordsQueuedWhileStalledLandInTheClearedFile) {
  writeAt(1s, 1);
  // Take the directory away so that the next reopening fails.
  const fs::path moved = scratch.path() / "moved";
  // An open file follows the rename, so record 2 still reaches it under the moved directory.
  fs::rename(dir(), moved);
  std::ofstream(dir()) << "not a directory";
  writeAt(5s, 2);  // written, then the reopening fails
  EXPECT_TRUE(logs.contains(kLogError, "Unable to create metrics directory: " + dir().string() + " error: "));
  EXPECT_TRUE(logs.contains(kLogWarn, "createBackup("));
  writeAt(6s, 3);  // no file: dropped, and the writer ends
  EXPECT_TRUE(logs.contains(kLogWarn, "writingLoop("));
  EXPECT_TRUE(logs.contains(kLogWarn, "): Can't report metrics the output file (" + file().string() + ") is not opened."));

  // No writer is running now, so these two stay in the queue. `handled` is raised only after the
  // clear has started a new writer.
  writer->write(test::hostRecord(4));
  writer->write(test::hostRecord(5));
  EXPECT_EQ(markers(readRecordFile(moved / "host_metrics.dat")), (Markers{1, 2}));

  fs::remove(dir());
  fs::rename(moved, dir());
  ASSERT_TRUE(writer->clearStorage());
  handled += 2;
  ASSERT_TRUE(probe.waitHandled(handled));
  finish();
  // The clear removed the old file with 1 and 2, and record 3 was dropped earlier, so only the
  // queued records are left.
  EXPECT_EQ(markers(readRecordFile(file())), (Markers{4, 5}));
}

TEST_F(RecordFileWriter, AFailedClearReportsFalseAndAFollowingClearRecovers) {
  writeAt(1s, 1);
  const fs::path moved = scratch.path() / "moved";
  fs::rename(dir(), moved);
  std::ofstream(dir()) << "not a directory";
  EXPECT_FALSE(writer->clearStorage());
  // The failed clear leaves no writer behind, so this record waits in the queue for the next one.
  writer->write(test::hostRecord(2));

  fs::remove(dir());
  // The moved directory is not put back, so this clear has to create the directory anew.
  ASSERT_TRUE(writer->clearStorage());
  ASSERT_TRUE(probe.waitHandled(++handled));
  finish();
  EXPECT_EQ(markers(readRecordFile(file())), (Markers{2}));
}

TEST_F(RecordFileWriter, DestructionWithQueuedRecordsLeavesACompleteFile) {
  constexpr uint32_t kRecords = 20000;
  // Deliberately without waiting, so that the destructor meets a queue that is probably still
  // filled.
  for (uint32_t i = 1; i <= kRecords; ++i) writer->write(test::hostRecord(i));
  finish();

  const RecordFile read = readRecordFile(file());
  EXPECT_TRUE(read.complete);
  EXPECT_TRUE(read.wellFormed);
  const Markers got = markers(read);
  // How many records get written depends on timing. What must hold is that the file is complete
  // and no record is missing from the middle.
  ASSERT_LE(got.size(), kRecords);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1);  // a prefix, in order
}

// What stands under the names that the writer replaces (here links to a file
// elsewhere) is replaced, never written through.
TEST_F(RecordFileWriter, BackupAndRotationReplaceWhatStandsUnderTheirNames) {
  const fs::path victim = scratch.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, file(".bak"));
  fs::create_symlink(victim, file(".bak.new"));  // as if a copy never reached its rename
  fs::create_symlink(victim, file(".1"));
  writeAt(1s, 1);
  // The copy is made under .bak.new and then renamed to .bak. Both names hold links here, and a
  // rename replaces a link itself, not its target.
  writeAt(5s, 2);  // back-up cycle
  EXPECT_EQ(test::readTextFile(victim.string()), "precious");
  EXPECT_FALSE(fs::is_symlink(file(".bak")));
  // The copy is readable and writable by its owner alone.
  EXPECT_EQ(test::permissionsOf(file(".bak")), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file(".bak.new"))));
  EXPECT_EQ(markers(readRecordFile(file(".bak"))), (Markers{1, 2}));

  writeAt(5min, 3);  // rotation
  finish();
  EXPECT_EQ(test::readTextFile(victim.string()), "precious");
  // The rotated file has taken the place of the link under .1, with everything written since the
  // start.
  EXPECT_EQ(markers(readRecordFile(file(".1"))), (Markers{1, 2, 3}));
}

TEST_F(RecordFileWriter, ARecordFileReplacedByALinkIsNotWrittenThrough) {
  const fs::path victim = scratch.path() / "victim";
  std::ofstream(victim) << "precious";
  writeAt(1s, 1);
  // The writer's open file moves along to the new name, so closing it still completes the record
  // file there.
  fs::rename(file(), file(".away"));
  fs::create_symlink(victim, file());
  writeAt(5s, 2);  // neither backed up nor reopened through the link
  EXPECT_TRUE(logs.contains(kLogWarn, "): Failed to copy metrics file (" + file().string() + ") to swap file ("));
  EXPECT_TRUE(logs.contains(kLogError, ") Failed to open the file to write metrics: " + file().string()));
  EXPECT_EQ(test::readTextFile(victim.string()), "precious");
  // Record 2 was written and the member closed before the copy failed, so the file moved away is
  // whole.
  EXPECT_EQ(markers(readRecordFile(file(".away"))), (Markers{1, 2}));
}

TEST(RecordFileWriterQueue, KeepsTheNewestRecordsWhenNoWriterDrainsIt) {
  test::ScratchDirectory scratch;
  test::LogCapture logs;
  test::WriterProbe probe;
  const uint32_t total = ProtoMetricsBase::kMaxQueuedRecords + 3;
  {
    ProtoMetricsBase writer("host_metrics.dat");
    writer.setWriterHooksForTesting(probe.hooks());
    // openFile has not been called, so nothing drains the queue and the last three writes push out
    // the three oldest records.
    for (uint32_t i = 1; i <= total; ++i) writer.write(test::hostRecord(i));
    EXPECT_TRUE(logs.contains(kLogWarn, "Metrics queue full, dropping the oldest records."));
    ASSERT_TRUE(writer.openFile(scratch.path().string(), true));
    // The writer is destroyed at the end of this block, which closes the file before it is read
    // below.
    ASSERT_TRUE(probe.waitHandled(ProtoMetricsBase::kMaxQueuedRecords));
  }
  const Markers got = markers(readRecordFile(scratch.path() / "host_metrics.dat"));
  ASSERT_EQ(got.size(), ProtoMetricsBase::kMaxQueuedRecords);
  // Records 1, 2 and 3 were dropped, so 4 is the oldest one left.
  EXPECT_EQ(got.front(), 4u);
  EXPECT_EQ(got.back(), total);
}

TEST_F(RecordFileWriter, AFullDiskLosesRecordsButNotTheWriter) {
  writeAt(1s, 1);
  writeAt(5s, 2);  // closes a member holding 1 and 2, then reopens
  {
    // The disk fills up: the file cannot grow from here on.
    test::ScopedFileSizeLimit full(fs::file_size(file()));
    // One second after the reopening, so no cycle is due and the member stays open with this
    // record.
    writeAt(6s, 3);
    writeAt(10s, 4);  // closing fails to write 3 and 4; the file is reopened
  }
  // The limit ended with the block above, so the reopened file can grow again.
  writeAt(11s, 5);
  finish();

  const RecordFile read = readRecordFile(file());
  // Completeness shows that the failed close left no broken member between the records 1, 2 and 5.
  EXPECT_TRUE(read.complete);
  EXPECT_EQ(markers(read), (Markers{1, 2, 5}));
}

// Records that waited for a writer, and a wall clock that steps forward
// right after the writer started: the first record runs the back-up cycle
// on the writer thread while openFile may still be returning.
TEST(RecordFileWriterStart, ABackupCycleOnTheFirstRecordAfterTheStart) {
  test::ScratchDirectory scratch;
  const auto start = std::chrono::system_clock::now();
  auto clockReads = std::make_shared<std::atomic<int>>(0);
  std::promise<void> handled;
  ProtoMetricsBase::WriterHooks hooks;
  // The first reading becomes the writer's start time. Every later one is six seconds on, past the
  // back-up period, so the very first record is due for a cycle.
  hooks.wallClock = [clockReads, start] { return clockReads->fetch_add(1) == 0 ? start : start + 6s; };
  // A promise can be set only once, so this test must let the writer handle exactly one record.
  hooks.recordHandled = [&handled] { handled.set_value(); };

  ProtoMetricsBase writer("host_metrics.dat");
  writer.setWriterHooksForTesting(std::move(hooks));
  writer.write(test::hostRecord(1));
  ASSERT_TRUE(writer.openFile(scratch.path().string(), true));
  // The time limit turns a writer that hangs into a failed test instead of an endless wait.
  ASSERT_EQ(handled.get_future().wait_for(test::WriterProbe::kHangGuard), std::future_status::ready);

  // The writer is still running, but the copy was finished before the record was reported as
  // handled.
  const RecordFile backup = readRecordFile(scratch.path() / "host_metrics.dat.bak");
  EXPECT_TRUE(backup.complete);
  EXPECT_EQ(markers(backup), (Markers{1}));
}

TEST(RecordFileWriterOpen, FailsWhenTheDirectoryCannotBeCreated) {
  test::ScratchDirectory scratch;
  test::LogCapture logs;
  std::ofstream(scratch.path() / "file") << "x";
  // One part of this path is a plain file, so no directory can be created below it, whatever the
  // permissions.
  const std::string directory = (scratch.path() / "file" / "metrics").string();
  ProtoMetricsBase writer("client_metrics.dat");
  EXPECT_FALSE(writer.openFile(directory, true));
  EXPECT_TRUE(logs.contains(kLogError, "Unable to create metrics directory: " + directory + " error: "));
}

TEST(RecordFileWriterOpen, FailsWhenTheFileCannotBeOpened) {
  test::ScratchDirectory scratch;
  test::LogCapture logs;
  // A directory in the file's place that the clean-up cannot remove.
  const fs::path blocker = scratch.path() / "client_metrics.dat";
  fs::create_directory(blocker);
  // Removing a directory fails while it has something in it, and a directory cannot be opened for
  // writing. Hence first the warning and then the error.
  std::ofstream(blocker / "inside") << "x";
  ProtoMetricsBase writer("client_metrics.dat");
  EXPECT_FALSE(writer.openFile(scratch.path().string(), true));
  EXPECT_TRUE(logs.contains(kLogWarn, "removeOldMetrics("));
  EXPECT_TRUE(logs.contains(kLogWarn, "): Failed to remove old metrics file (" + blocker.string() + "). Error code: "));
  EXPECT_TRUE(logs.contains(kLogError, "openFile("));
  EXPECT_TRUE(logs.contains(kLogError, ") Failed to open the file to write metrics: " + blocker.string()));
}

TEST(RecordFileWriterClock, TimestampsAreSteadyClockMicroseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  // Taken between two readings of the same clock. Truncating to microseconds keeps their order, so
  // the bounds hold, with equality if all three fall in one microsecond.
  const uint64_t stamp = ProtoMetricsBase::getCurrentTimestamp();
  const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  EXPECT_GE(stamp, static_cast<uint64_t>(before));
  EXPECT_LE(stamp, static_cast<uint64_t>(after));
}

}  // namespace
}  // namespace velto::remote
