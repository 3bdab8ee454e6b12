/*
 * Tests the path from metrics record files to run summary, CSV and latency plot. Most tests build
 * protobuf records by hand, frame them with a length and a type, and append them as gzip members
 * to files in a temporary directory. MetricsTimeline then loads those files, joins host and client
 * records by frame or upstream message id, and its summary is compared with figures worked out
 * from the input. One test lets the real metrics writers produce the files instead, so that writer
 * and reader are checked against each other.
 */
#include "metrics_timeline.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "latency_plot.h"
#include "metrics_files.h"
#include "proto_client_metrics.h"
#include "proto_host_metrics.h"
#include "scoped_tmp_dir.h"

namespace velto::tools {
namespace {

using remote::ClientFrameMetrics;
using remote::HostFrameMetrics;

// Shifting rather than copying memory fixes the byte order whatever the machine: 258 (0x102) gives
// the bytes 02 01 00 00.
std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// The length counts the payload alone, so a record takes 8 bytes more than its length field says.
std::string recordBytes(const google::protobuf::Message& m, uint32_t type) {
  const std::string payload = m.SerializeAsString();
  return le32(static_cast<uint32_t>(payload.size())) + le32(type) + payload;
}

std::string hostBytes(const HostFrameMetrics& m) { return recordBytes(m, remote::METRICS_STRUCT_TYPE_HOST_FRAME_METRICS); }
std::string clientBytes(const ClientFrameMetrics& m) {
  return recordBytes(m, remote::METRICS_STRUCT_TYPE_CLIENT_FRAME_METRICS);
}

// Appends `bytes` to `file` as one gzip member ("ab" starts a new member).
void appendMember(const std::filesystem::path& file, const std::string& bytes) {
  // The ASSERT macros need a void function, and a failure leaves only this helper: the calling
  // test goes on.
  gzFile gz = gzopen(file.c_str(), "ab");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
  // Closing flushes the compressor and writes the member's trailer, without which a scan would not
  // report the file as complete.
  ASSERT_EQ(gzclose(gz), Z_OK);
}

// Each of these builders fills in one event of a frame, so a frame's full row exists only once the
// timeline has merged several records with the same id. The size is derived from the id (frame 4
// gives 1004) so that a mixed-up row shows.
HostFrameMetrics sentStart(uint32_t frame, uint64_t t) {
  HostFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_video_sent_start_t(t);
  m.set_video_size(1000 + frame);
  return m;
}
HostFrameMetrics sentEnd(uint32_t frame, uint64_t t, uint64_t dropped) {
  HostFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_video_sent_end_t(t);
  m.set_video_stream_packets_dropped(dropped);
  return m;
}
HostFrameMetrics encodeSpan(uint32_t frame, uint64_t start, uint64_t end) {
  HostFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_encode_start_t(start);
  m.set_encode_end_t(end);
  return m;
}
ClientFrameMetrics received(uint32_t frame, uint64_t start, uint64_t end) {
  ClientFrameMetrics m;
  m.set_rendered_frame_id(frame);
  m.set_video_receive_start_t(start);
  m.set_video_receive_end_t(end);
  return m;
}

// Nearest rank takes the sorted value at position ceil(p * n), without interpolation. For {3, 1,
// 2}, p50 is position ceil(1.5) = 2, value 2, and p99 is position ceil(2.97) = 3, value 3. An
// empty input gives all zeros.
TEST(Distribution, NearestRankPercentiles) {
  struct Case {
    std::vector<uint64_t> values;
    Distribution expected;
  };
  std::vector<uint64_t> hundred, thousand;
  // Descending, so the result is right only if the values get sorted. The loop must stop at 1: an
  // unsigned i would wrap below 0.
  for (uint64_t i = 100; i >= 1; --i) hundred.push_back(i);
  for (uint64_t i = 1; i <= 1000; ++i) thousand.push_back(i);
  const std::vector<Case> cases = {
      {{}, {0, 0, 0, 0}},
      {{7}, {1, 7, 7, 7}},
      {{3, 1, 2}, {3, 2, 3, 3}},
      {hundred, {100, 50, 99, 100}},
      {thousand, {1000, 500, 990, 1000}},
  };
  for (const Case& c : cases) {
    const Distribution d = distributionOf(c.values);
    EXPECT_EQ(d.count, c.expected.count);
    EXPECT_EQ(d.p50, c.expected.p50);
    EXPECT_EQ(d.p99, c.expected.p99);
    EXPECT_EQ(d.max, c.expected.max);
  }
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. `dir` must stay
// declared before the two paths, whose initializers use it.
class TimelineFiles : public ::testing::Test {
 protected:
  test::ScopedTmpDir dir;
  std::filesystem::path host = dir.path() / "host_metrics.dat";
  std::filesystem::path client = dir.path() / "client_metrics.dat";
};

TEST_F(TimelineFiles, JoinsBothSidesAndCountsEachRecordOnce) {
  // Frames 1..4: sent at 1000*f, received 2*f ms later; frame 4 never arrives.
  std::string hostFile, clientFile;
  for (uint32_t f = 1; f <= 4; ++f) {
    // Encode times for frames 1 to 4 come to 200, 100, 0 and -100; a span of zero still counts as
    // a sample.
    hostFile += hostBytes(encodeSpan(f, 1000 * f - 300, 1000 * f - 100 * f));
    hostFile += hostBytes(sentStart(f, 1000 * f));
    hostFile += hostBytes(sentEnd(f, 1000 * f + 50, f));
    if (f < 4) clientFile += clientBytes(received(f, 1000 * f + 1, 1000 * f + 2000 * f));
  }
  // The client's file also holds the host records its link delivered.
  clientFile += hostBytes(sentStart(1, 1000)) + hostBytes(sentEnd(1, 1050, 1));
  // Upstream message 9 sent at 500 and received at 800; 10 never arrived.
  ClientFrameMetrics up;
  up.set_upstream_message_id(9);
  up.set_upstream_message_sent_t(500);
  clientFile += clientBytes(up);
  // The send time of 500 set for message 9 carries over, so only the id differs.
  up.set_upstream_message_id(10);
  clientFile += clientBytes(up);
  HostFrameMetrics upReceived;
  upReceived.set_upstream_message_id(9);
  upReceived.set_upstream_message_received_t(800);
  hostFile += hostBytes(upReceived);
  // A batch of the client's metrics link arrived: a message without an id.
  upReceived.set_upstream_message_id(0);
  // This adds to the file's host records but must not count as an upstream message received.
  upReceived.set_upstream_message_received_t(850);
  hostFile += hostBytes(upReceived);

  // The split falls on a record boundary and gives the host file two members, which must read as
  // one sequence.
  const size_t firstRecord = hostBytes(encodeSpan(1, 700, 900)).size();
  appendMember(host, hostFile.substr(0, firstRecord));
  appendMember(host, hostFile.substr(firstRecord));
  appendMember(client, clientFile);

  MetricsTimeline timeline;
  const FileInfo h = timeline.addFile(host);
  const FileInfo c = timeline.addFile(client);
  EXPECT_EQ(h.scan.members, 2u);
  EXPECT_TRUE(h.scan.complete && h.scan.wellFormed);
  // Three records for each of four frames, plus the two upstream receipts.
  EXPECT_EQ(h.hostRecords, 14u);
  EXPECT_EQ(c.clientRecords, 5u);
  EXPECT_EQ(c.hostRecords, 2u);

  const RunSummary s = timeline.summarize();
  EXPECT_EQ(s.framesEncoded, 4u);
  EXPECT_EQ(s.framesSent, 4u);
  EXPECT_EQ(s.framesReceived, 3u);
  EXPECT_EQ(s.sendToReceive.count, 3u);
  // Measured from send start to receive end: 2000, 4000 and 6000 for frames 1 to 3. The printed
  // text below shows the same values divided by 1000, as milliseconds.
  EXPECT_EQ(s.sendToReceive.p50, 4000u);
  EXPECT_EQ(s.sendToReceive.max, 6000u);
  EXPECT_EQ(s.encode.count, 3u);  // frame 4 ends before it starts
  EXPECT_EQ(s.encode.max, 200u);
  EXPECT_EQ(s.packetsLost, 1u + 2u + 3u + 4u);  // frame 1's copy is not counted twice
  EXPECT_EQ(s.upstreamSent, 2u);
  EXPECT_EQ(s.upstreamReceived, 1u);
  EXPECT_EQ(s.upstreamLatency.count, 1u);
  EXPECT_EQ(s.upstreamLatency.p50, 300u);

  std::ostringstream text;
  printSummary(text, {h, c}, s);
  EXPECT_NE(text.str().find("frames: 4 encoded, 4 sent, 3 received"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("p50 4.00 ms, p99 6.00 ms, max 6.00 ms (3 samples)"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("packets lost: 10"), std::string::npos) << text.str();

  std::ostringstream csv;
  writeCsv(csv, timeline);
  std::istringstream lines(csv.str());
  std::string header, first, line, last;
  std::getline(lines, header);
  std::getline(lines, first);
  while (std::getline(lines, line)) last = line;
  EXPECT_EQ(header.rfind("rendered_frame_id,video_size,", 0), 0u);
  // The last three columns are packets lost, encode time and send-to-receive time: 1, 900 - 700
  // and 3000 - 1000. Times that were not recorded stay empty rather than 0.
  EXPECT_EQ(first, "1,1001,700,900,1000,1050,1001,3000,,,,1,200,2000");
  EXPECT_EQ(last, "4,1004,3700,3600,4000,4050,,,,,,4,,");  // end before start: no encode time
}

// The receive end, 20, lies before the send start, 5000. An unsigned difference would wrap to a
// huge latency, so the pair gives no sample, though the frame still counts as received.
TEST_F(TimelineFiles, PairsFromUnalignedClocksAreLeftOut) {
  appendMember(host, hostBytes(sentStart(1, 5000)));
  appendMember(client, clientBytes(received(1, 10, 20)));
  MetricsTimeline timeline;
  timeline.addFile(host);
  timeline.addFile(client);
  const RunSummary s = timeline.summarize();
  EXPECT_EQ(s.framesReceived, 1u);
  EXPECT_EQ(s.sendToReceive.count, 0u);
}

// `complete` describes the gzip layer and `wellFormed` the records inside it, so each kind of
// damage clears just one of them.
TEST_F(TimelineFiles, DamagedFilesKeepTheRecordsBeforeTheDamage) {
  const std::string good = hostBytes(sentStart(1, 100)) + hostBytes(sentStart(2, 200));
  struct Case {
    const char* name;
    std::string tail;  // decompressed bytes after the two good records
    bool truncateMember;
    bool complete;
    bool wellFormed;
  };
  const std::vector<Case> cases = {
      {"zero length", le32(0) + le32(2) + "xx", false, true, false},
      {"length near 4 GiB", le32(0xffffffffu) + le32(2), false, true, false},
      {"length above the record bound", le32(kMaxRecordBytes + 1) + le32(2), false, true, false},
      {"record cut short", le32(100) + le32(2) + "abc", false, true, false},
      {"member cut short", "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // appendMember adds to an existing file, so the previous case's member would otherwise come
    // first.
    std::filesystem::remove(host);
    appendMember(host, good + c.tail);
    // A gzip member ends in an 8-byte trailer. Cutting 4 bytes leaves the compressed data whole,
    // so both records can still be read.
    if (c.truncateMember) std::filesystem::resize_file(host, std::filesystem::file_size(host) - 4);
    const RecordFile file = readRecordFile(host);
    EXPECT_TRUE(file.opened);
    EXPECT_EQ(file.complete, c.complete);
    EXPECT_EQ(file.wellFormed, c.wellFormed);
    ASSERT_EQ(file.records.size(), 2u);
    HostFrameMetrics second;
    ASSERT_TRUE(second.ParseFromString(file.records[1].bytes));
    EXPECT_EQ(second.video_sent_start_t(), 200u);
  }
  EXPECT_FALSE(readRecordFile(dir.path() / "missing.dat").opened);
}

TEST_F(TimelineFiles, ReadsWhatTheRecordingMetricsWrite) {
  {
    // Queued records are dropped at destruction: wait until the writers
    // have dealt with all of them.
    test::WriterProbe hostProbe, clientProbe;
    // Declared after the probes and so destroyed before them: the probes outlive the objects that
    // use their hooks.
    remote::ProtoHostMetrics hostMetrics;
    remote::ProtoClientMetrics clientMetrics;
    hostMetrics.setWriterHooksForTesting(hostProbe.hooks());
    clientMetrics.setWriterHooksForTesting(clientProbe.hooks());
    ASSERT_TRUE(hostMetrics.openFile(dir.path().string(), true));
    ASSERT_TRUE(clientMetrics.openFile(dir.path().string(), true));
    for (uint64_t f = 1; f <= 5; ++f) {
      const remote::RenderedFrameId id(f);
      hostMetrics.FrameEncodeStart(id);
      hostMetrics.FrameEncodeEnd(id);
      hostMetrics.VideoSentStart(id, 100 * f, 0);
      hostMetrics.VideoSentEnd(id, 1);
      clientMetrics.VideoReceiveEnd(id, 100 * f, remote::UpstreamMessageId(0), std::chrono::steady_clock::now());
    }
    clientMetrics.UpstreamMessageSent(remote::UpstreamMessageId(42));
    hostMetrics.UpstreamMessageReceived(remote::UpstreamMessageId(42));
    // Four host calls for each of five frames plus one upstream receipt make 21; the client makes
    // five plus one.
    ASSERT_TRUE(hostProbe.waitHandled(21));
    ASSERT_TRUE(clientProbe.waitHandled(6));
  }  // destruction closes both files
  MetricsTimeline timeline;
  const FileInfo h = timeline.addFile(host);
  const FileInfo c = timeline.addFile(client);
  ASSERT_TRUE(h.scan.opened && c.scan.opened);
  EXPECT_TRUE(h.scan.complete && c.scan.complete);
  const RunSummary s = timeline.summarize();
  EXPECT_EQ(s.framesEncoded, 5u);
  EXPECT_EQ(s.framesSent, 5u);
  EXPECT_EQ(s.framesReceived, 5u);
  // Each frame's receive call follows its send call, so no difference is negative and all five
  // pairs count.
  EXPECT_EQ(s.sendToReceive.count, 5u);  // one monotonic clock for both sides
  EXPECT_EQ(s.packetsLost, 5u);
  EXPECT_EQ(s.upstreamSent, 1u);
  EXPECT_EQ(s.upstreamReceived, 1u);
  EXPECT_EQ(timeline.frames().at(3).videoSize, 300u);
}

TEST_F(TimelineFiles, PlotsLatencyWhenGnuplotIsInstalled) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot is not installed";
  appendMember(host, hostBytes(sentStart(1, 100)) + hostBytes(sentStart(2, 200)));
  appendMember(client, clientBytes(received(1, 150, 300)) + clientBytes(received(2, 250, 450)));
  MetricsTimeline timeline;
  timeline.addFile(host);
  timeline.addFile(client);
  // The space and the quotes check that the output path survives being passed to gnuplot.
  const auto png = dir.path() / "out 'quoted'.png";
  std::string error;
  ASSERT_TRUE(plotLatency(timeline, png, error)) << error;
  std::ifstream in(png, std::ios::binary);
  // Prefilled with zero bytes, so a missing or short file fails the comparison with the PNG
  // signature.
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace velto::tools
