// The capture file, read back by a reader written from its format alone:
// the record's size in ASCII decimal digits, then the serialized
// UpstreamRecord, with nothing before, between or after the records.
#include "transport_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "log_capture.h"
#include "scoped_tmp_dir.h"
#include "transport_client_fixtures.h"

namespace velto::test {
namespace {

using remote::kLogDebug;
using remote::kLogError;
using remote::kLogWarn;
using remote::TransportCapture;
using remote::UpstreamRecord;

// Capture is process-wide: every test leaves it off.
struct CaptureOff {
  // Runs also when a failed ASSERT leaves the test early, so capture cannot carry over into the
  // next test.
  ~CaptureOff() { TransportCapture::disableProtoCapture(); }
};

// A file that cannot be opened reads as an empty string, which readCapture() accepts as a capture
// with no records.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A plain range check, since record bytes may be negative as char, which std::isdigit does not
// allow.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The records of a capture file; nullopt when the bytes do not follow the
// format (no digits, leading zero, a record cut short or unparsable).
std::optional<std::vector<UpstreamRecord>> readCapture(const std::string& bytes) {
  std::vector<UpstreamRecord> records;
  size_t at = 0;
  while (at < bytes.size()) {
    // The size ends at the first byte that is no digit, so a record must not itself begin with an
    // ASCII digit. With "120" at offset 0, end becomes 3 and the next record starts at 123.
    size_t end = at;
    while (end < bytes.size() && isDigit(bytes[end])) ++end;
    // Ten digits at most keep std::stoull below from overflowing and throwing. Refusing a leading
    // zero also refuses a record of size 0.
    if (end == at || end - at > 10 || bytes[at] == '0') return std::nullopt;
    const uint64_t size = std::stoull(bytes.substr(at, end - at));
    // Compares with the bytes left instead of adding size to end; end never passes bytes.size(),
    // so the subtraction cannot wrap.
    if (bytes.size() - end < size) return std::nullopt;
    UpstreamRecord record;
    if (!record.ParseFromArray(bytes.data() + end, static_cast<int>(size))) return std::nullopt;
    records.push_back(record);
    at = end + size;
  }
  return records;
}

// The message ids of the file's records; empty after a failure when the
// file does not follow the format.
std::vector<uint32_t> capturedIds(const std::filesystem::path& path) {
  const auto records = readCapture(readFile(path));
  if (!records) {
    // ADD_FAILURE marks the test failed without returning, which a function with a return value
    // needs; the ASSERT macros work only in void functions.
    ADD_FAILURE() << path << " is no capture file";
    return {};
  }
  std::vector<uint32_t> ids;
  for (const UpstreamRecord& record : *records) ids.push_back(record.message().message_id());
  return ids;
}

uint64_t steadyNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count());
}

TEST(TransportCapture, WritesEachRecordAsItsDecimalSizeAndItsBytes) {
  CaptureOff off;
  ScopedTmpDir dir;
  const std::string path = (dir.path() / "capture.bin").string();
  LogCapture log;
  TransportCapture::enableProtoCapture(path);
  EXPECT_TRUE(log.contains(kLogDebug, "Enabling proto capture to location: " + path));

  // The two clock readings enclose both captures, so the times can be checked as before <= first
  // <= second <= after without knowing their exact values.
  const uint64_t before = steadyNanos();
  const UpstreamMessage withRecords = upstream(1, 20);
  const UpstreamMessage plain = upstream(2);
  TransportCapture::captureMessage(withRecords);
  TransportCapture::captureMessage(plain);
  const uint64_t after = steadyNanos();
  // Capture ends before the file is read, as records may sit in the stream's buffer until then.
  TransportCapture::disableProtoCapture();
  EXPECT_TRUE(log.contains(kLogDebug, "Disabling proto capture"));

  const std::string bytes = readFile(path);
  const auto records = readCapture(bytes);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  // The first record's size stands as its digits, most significant first.
  const std::string first = (*records)[0].SerializeAsString();
  // At least 100 bytes means at least three digits, so a size written in the wrong digit order can
  // be noticed; a single digit would look the same both ways.
  ASSERT_GE(first.size(), 100u);
  EXPECT_EQ(bytes.substr(0, std::to_string(first.size()).size()), std::to_string(first.size()));
  EXPECT_EQ((*records)[0].message().SerializeAsString(), withRecords.SerializeAsString());
  EXPECT_EQ((*records)[1].message().SerializeAsString(), plain.SerializeAsString());
  EXPECT_GE((*records)[0].messagetime(), before);
  EXPECT_LE((*records)[0].messagetime(), (*records)[1].messagetime());
  EXPECT_LE((*records)[1].messagetime(), after);
}

TEST(TransportCapture, CapturesNothingWhileOff) {
  CaptureOff off;
  ScopedTmpDir dir;
  const auto path = dir.path() / "capture.bin";
  TransportCapture::enableProtoCapture(path.string());
  TransportCapture::captureMessage(upstream(1));
  TransportCapture::disableProtoCapture();
  TransportCapture::captureMessage(upstream(2));
  EXPECT_EQ(capturedIds(path), std::vector<uint32_t>{1});
}

TEST(TransportCapture, EnablingAgainStartsTheFileAgain) {
  CaptureOff off;
  ScopedTmpDir dir;
  const auto path = dir.path() / "capture.bin";
  TransportCapture::enableProtoCapture(path.string());
  // Three frame metrics make this record longer than the next one, so writing over the old file
  // without truncating it would leave stray bytes that break the format.
  TransportCapture::captureMessage(upstream(1, 3));
  TransportCapture::enableProtoCapture(path.string());
  TransportCapture::captureMessage(upstream(2));
  TransportCapture::disableProtoCapture();
  EXPECT_EQ(capturedIds(path), std::vector<uint32_t>{2});
}

TEST(TransportCapture, RecordsOfConcurrentSendersNeverInterleave) {
  CaptureOff off;
  ScopedTmpDir dir;
  const auto path = dir.path() / "capture.bin";
  TransportCapture::enableProtoCapture(path.string());
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kPerThread = 300;
  std::vector<std::thread> senders;
  for (uint32_t t = 0; t < kThreads; ++t) {
    senders.emplace_back([t] {
      // Sizes differ, so a record split by another's bytes could not parse
      // into the right message.
      for (uint32_t i = 0; i < kPerThread; ++i) {
        // Ids start at 1 and each thread has its own block of 300: thread 0 sends 1 to 300, thread
        // 7 sends 2101 to 2400. The number of frame metrics follows from i, so it can be worked
        // out again from the id.
        TransportCapture::captureMessage(upstream(t * kPerThread + i + 1, static_cast<int>(i % 40)));
      }
    });
  }
  // Every sender must be finished before capture is switched off, or its remaining messages would
  // go unrecorded.
  for (auto& sender : senders) sender.join();
  TransportCapture::disableProtoCapture();

  const auto records = readCapture(readFile(path));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), kThreads * kPerThread);
  std::set<uint32_t> seen;
  std::vector<uint32_t> lastOfThread(kThreads, 0);
  for (const UpstreamRecord& record : *records) {
    const uint32_t id = record.message().message_id();
    // Undoes the id formula: id 345 gives 344 / 300 = thread 1, and 344 % 300 % 40 = 4 frame
    // metrics.
    const uint32_t thread = (id - 1) / kPerThread;
    // Guards the index into lastOfThread. An id of 0 would wrap around in the subtraction and be
    // caught here as well.
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(record.message().client_frame_metrics_size(), static_cast<int>((id - 1) % kPerThread % 40));
    // The entries start at 0, below the lowest id, so a thread's first record passes.
    EXPECT_GT(id, lastOfThread[thread]);  // each sender's records in its order
    lastOfThread[thread] = id;
    seen.insert(id);
  }
  // Together with the record count above, 2400 distinct ids mean that no message was lost or
  // written twice.
  EXPECT_EQ(seen.size(), kThreads * kPerThread);
}

TEST(TransportCapture, AFailedWriteIsLoggedOnceAndClosesTheFile) {
  // Writes to /dev/full fail as if the disk were full; where the device is missing the failure
  // cannot be provoked.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  CaptureOff off;
  LogCapture log;
  TransportCapture::enableProtoCapture("/dev/full");
  // Larger than the stream's buffer, so the write reaches the device.
  const UpstreamMessage large = upstream(1, 4000);
  TransportCapture::captureMessage(large);
  EXPECT_TRUE(log.contains(kLogError, "Failed writing message to capture"));
  // The second capture must add no log line, which shows that the first failure ended the capture
  // instead of leaving each later message to fail again.
  TransportCapture::captureMessage(large);
  EXPECT_EQ(log.count("Failed writing message to capture"), 1u);
}

class TransportCaptureThroughTheClient : public ClientTransportTest {
 protected:
  // As a member it is destroyed with the fixture object, so capture ends after every test of this
  // class without a local guard.
  CaptureOff off;
  ScopedTmpDir dir;
};

TEST_F(TransportCaptureThroughTheClient, RecordsReliableAndUnreliableSendsInOrder) {
  connectClient();
  const auto path = dir.path() / "capture.bin";
  TransportCapture::enableProtoCapture(path.string());
  const UpstreamMessage first = upstream(1);
  const UpstreamMessage second = upstream(2, 2);
  ASSERT_TRUE(client->send(first));
  ASSERT_TRUE(client->sendUnreliably(second));
  // Capture stops right after the two sends, so the test relies on each record being written
  // before its send call returns.
  TransportCapture::disableProtoCapture();

  const auto records = readCapture(readFile(path));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].message().SerializeAsString(), first.SerializeAsString());
  EXPECT_EQ((*records)[1].message().SerializeAsString(), second.SerializeAsString());
  EXPECT_LE((*records)[0].messagetime(), (*records)[1].messagetime());
}

TEST_F(TransportCaptureThroughTheClient, RefusedSendsLeaveNoRecord) {
  const auto path = dir.path() / "capture.bin";
  // Enabled before there is a client, so that the refusal for want of an engine also happens while
  // capture is on.
  TransportCapture::enableProtoCapture(path.string());
  startServer();
  makeClient(tls.trustDir);
  EXPECT_FALSE(client->send(upstream(100)));  // no engine yet
  connectClient();

  // With the engine's thread held, the stream's queue takes eight.
  holdClientEngine();
  // Ids 101 to 108 fill the queue, which makes 109 the first to be refused for lack of room.
  for (uint32_t id = 101; id <= 108; ++id) ASSERT_TRUE(client->send(upstream(id)));
  EXPECT_FALSE(client->send(upstream(109)));
  EXPECT_TRUE(log.contains(kLogWarn, "send("));
  EXPECT_TRUE(log.contains(kLogWarn, "): Failed to send UpstreamMessage, id=109."));
  // One byte above the largest unreliable size, so this send is refused for its size and not for
  // the full queue.
  EXPECT_FALSE(client->sendUnreliably(upstreamOfFrameSize(110, client->getMaxUnreliableMsgSize() + 1)));
  // Lets the held engine thread go on; until then the queued messages cannot be reported sent, and
  // the wait below depends on that.
  metrics->receiveGate.open();
  TransportCapture::disableProtoCapture();

  // The extra parentheses keep the preprocessor from splitting the braced list into separate macro
  // arguments at its commas.
  EXPECT_EQ(capturedIds(path), (std::vector<uint32_t>{101, 102, 103, 104, 105, 106, 107, 108}));
  // The refused message was not reported sent either.
  ASSERT_TRUE(metrics->waitFor([](const ClientMetricsEvents& e) {
    // Checks for empty first because back() on an empty vector is undefined. Once 108, the last
    // accepted id, is reported, the count below can be compared with eight.
    return !e.upstreamMessagesSent.empty() && e.upstreamMessagesSent.back() == 108;
  }));
  EXPECT_EQ(metrics->snapshot().upstreamMessagesSent.size(), 8u);
}

TEST_F(TransportCaptureThroughTheClient, APathInAMissingDirectoryCapturesNothingAndSendsGoOn) {
  connectClient();
  const auto missing = dir.path() / "missing";
  TransportCapture::enableProtoCapture((missing / "capture.bin").string());
  ASSERT_TRUE(client->send(upstream(1)));
  ASSERT_TRUE(client->sendUnreliably(upstream(2)));
  TransportCapture::disableProtoCapture();
  // The missing directory must not be created either, so enabling capture with a wrong path leaves
  // nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(missing));
  // Waits until both the reliable and the unreliable message have reached the server, since a true
  // result from the send calls alone does not show delivery.
  ASSERT_TRUE(server->events.waitFor([&](auto& e) { return e.datagrams.size() == 1 && !e.received[0].empty(); }));
}

}  // namespace
}  // namespace velto::test
