/*
 * Checks percentiles, the join of host and client records, damage handling and plot points, mostly
 * on small gzip files written to a temporary directory. Helpers serialize single records,
 * appendMember adds them to a file as one gzip member, and a MetricsTimeline or readRecordFile
 * reads the result back. Expected figures follow from the times chosen in each test. One test
 * reads files written by the real recording classes instead, and one runs only where gnuplot is
 * installed.
 */
#include "metrics_timeline.h"

#include <gtest/gtest.h>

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
#include "record_bytes.h"
#include "scoped_tmp_dir.h"

namespace velto::tools {
namespace {

using remote::ClientFrameMetrics;
using remote::HostFrameMetrics;

TEST(Distribution, NearestRankPercentiles) {
  struct Case {
    std::vector<uint64_t> values;
    Distribution expected;
  };
  std::vector<uint64_t> hundred, thousand;
  // Filled in descending order, so the result is right only if the values get sorted.
  for (uint64_t i = 100; i >= 1; --i) hundred.push_back(i);
  for (uint64_t i = 1; i <= 1000; ++i) thousand.push_back(i);
  // Expected values are count, p50, p99 and max. Of 1000 values the 99th percentile is the 990th,
  // while of 3 it is already the largest.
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

class TimelineFiles : public ::testing::Test {
 protected:
  // Declared before the two paths because members are initialized in declaration order and both
  // paths use it.
  test::ScopedTmpDir dir;
  std::filesystem::path host = dir.path() / "host_metrics.dat";
  std::filesystem::path client = dir.path() / "client_metrics.dat";
};

TEST_F(TimelineFiles, JoinsBothSidesAndCountsEachRecordOnce) {
  // Frames 1..4: sent at 1000*f, received 2*f ms later; frame 4 never arrives.
  std::string hostFile, clientFile;
  for (uint32_t f = 1; f <= 4; ++f) {
    // The encode time is 300 - 100 * f: 200, 100 and 0 for frames 1 to 3, and an end before the
    // start for frame 4.
    hostFile += hostBytes(encodeSpan(f, 1000 * f - 300, 1000 * f - 100 * f));
    hostFile += hostBytes(sentStart(f, 1000 * f));
    // Frame f reports f dropped packets, so a record counted twice would change the total of 10.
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
  // The message keeps its sent time of 500, so 10 counts as sent and has no receipt.
  up.set_upstream_message_id(10);
  clientFile += clientBytes(up);
  HostFrameMetrics upReceived;
  upReceived.set_upstream_message_id(9);
  upReceived.set_upstream_message_received_t(800);
  hostFile += hostBytes(upReceived);
  // A batch of the client's metrics link arrived: a message without an id.
  upReceived.set_upstream_message_id(0);
  upReceived.set_upstream_message_received_t(850);
  // This record still counts as a host record, but it must not create an upstream row.
  hostFile += hostBytes(upReceived);

  // The length of the first record written above, so the host file splits into two members exactly
  // between records.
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
  // Three frame receipts and two upstream sends; the two host copies are counted apart.
  EXPECT_EQ(c.clientRecords, 5u);
  EXPECT_EQ(c.hostRecords, 2u);

  const RunSummary s = timeline.summarize();
  // Frame 4 counts as encoded because it has an encode end, although its pair gives no duration.
  EXPECT_EQ(s.framesEncoded, 4u);
  EXPECT_EQ(s.framesSent, 4u);
  EXPECT_EQ(s.framesReceived, 3u);
  EXPECT_EQ(s.sendToReceive.count, 3u);
  // The latencies are 2000, 4000 and 6000, and the nearest rank for p50 is the second.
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
  // The three empty cells are decode start, decode end and display start, which no record here
  // carried.
  EXPECT_EQ(first, "1,1001,700,900,1000,1050,1001,3000,,,,1,200,2000");
  // Only host records exist for frame 4, so its size of 1004 comes from that side.
  EXPECT_EQ(last, "4,1004,3700,3600,4000,4050,,,,,,4,,");  // end before start: no encode time
}

// The receipt at 20 lies before the send at 5000. The frame still counts as received, but
// subtracting would wrap to a huge latency, so there must be no sample.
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

TEST_F(TimelineFiles, DamagedFilesKeepTheRecordsBeforeTheDamage) {
  const std::string good = hostBytes(sentStart(1, 100)) + hostBytes(sentStart(2, 200));
  struct Case {
    const char* name;
    std::string tail;  // decompressed bytes after the two good records
    bool truncateMember;
    // `complete` speaks of the gzip layer and `wellFormed` of the records inside it, so each case
    // breaks just one of them.
    bool complete;
    bool wellFormed;
  };
  // The first three tails fail on the length itself. The fourth has a valid length of 100 but only
  // 3 bytes of body, which are left over when the data ends.
  const std::vector<Case> cases = {
      {"zero length", le32(0) + le32(2) + "xx", false, true, false},
      {"length near 4 GiB", le32(0xffffffffu) + le32(2), false, true, false},
      {"length above the record bound", le32(kMaxRecordBytes + 1) + le32(2), false, true, false},
      {"record cut short", le32(100) + le32(2) + "abc", false, true, false},
      {"member cut short", "", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // appendMember adds to an existing file, so the previous case's data has to go first.
    std::filesystem::remove(host);
    appendMember(host, good + c.tail);
    // Cuts into the 8-byte gzip trailer: the records still decode, but the member never reaches
    // its end.
    if (c.truncateMember) std::filesystem::resize_file(host, std::filesystem::file_size(host) - 4);
    const RecordFile file = readRecordFile(host);
    EXPECT_TRUE(file.opened);
    EXPECT_EQ(file.complete, c.complete);
    EXPECT_EQ(file.wellFormed, c.wellFormed);
    // Stops the test on a mismatch, because the second record is accessed below.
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
    // Declared after the probes and so destroyed before them, which keeps the probes alive for as
    // long as the objects that were given their hooks.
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
    // Four host calls for each of five frames and one upstream receipt make 21; the client side
    // makes five receipts and one send.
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
  EXPECT_EQ(s.sendToReceive.count, 5u);  // one monotonic clock for both sides
  // One dropped packet reported for each of the five frames.
  EXPECT_EQ(s.packetsLost, 5u);
  EXPECT_EQ(s.upstreamSent, 1u);
  EXPECT_EQ(s.upstreamReceived, 1u);
  // Frame 3 was sent with a size of 100 * 3. `at` throws if the frame has no row.
  EXPECT_EQ(timeline.frames().at(3).videoSize, 300u);
}

TEST_F(TimelineFiles, PlotsLatencyWhenGnuplotIsInstalled) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) GTEST_SKIP() << "gnuplot is not installed";
  appendMember(host, hostBytes(sentStart(1, 100)) + hostBytes(sentStart(2, 200)));
  appendMember(client, clientBytes(received(1, 150, 300)) + clientBytes(received(2, 250, 450)));
  MetricsTimeline timeline;
  timeline.addFile(host);
  timeline.addFile(client);
  // The space and the quotes in the name must reach the file system unchanged.
  const auto png = dir.path() / "out 'quoted'.png";
  // Outside text in the title stays text.
  const auto marker = dir.path() / "ran";
  // In gnuplot a line that starts with "!" runs a shell command, and so does system(). The title
  // puts each behind a line break or quote that could end its string early, so the marker file
  // would show that either one ran.
  const std::string title = "a 'title'\n!touch " + marker.string() + "\n; system('touch " + marker.string() + "')";
  std::string error;
  ASSERT_TRUE(plotLatency(timeline, title, PlotFormat::kPng, png, error)) << error;
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::ifstream in(png, std::ios::binary);
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  // The signature that opens every PNG file, which shows that the requested format was written and
  // not just some file.
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(TimelineFiles, PlotTimeIsSecondsSinceTheFirstRecordWithOutagesAsGaps) {
  // 60 fps from t = 7 s, then an outage of 5 s after frame 3; frame 2 never
  // arrived, frame 5 was never encoded, frame 6 only reached the client.
  std::string hostFile, clientFile;
  const uint64_t start = 7000000;
  // Steps of 16667 microseconds are one frame at 60 fps.
  const std::vector<std::pair<uint32_t, uint64_t>> sends = {
      {1, start}, {2, start + 16667}, {3, start + 33333}, {4, start + 5033333}, {5, start + 5050000}};
  for (const auto& [frame, t] : sends) {
    // Encoding starts 2 ms before the send and lasts 1 ms, which gives the frames a host time
    // earlier than their send time.
    if (frame != 5) hostFile += hostBytes(encodeSpan(frame, t - 2000, t - 1000));
    hostFile += hostBytes(sentStart(frame, t));
    if (frame != 2) clientFile += clientBytes(received(frame, t + 100, t + 500));
  }
  clientFile += clientBytes(received(6, start + 5066667, start + 5067000));
  appendMember(host, hostFile);
  appendMember(client, clientFile);
  MetricsTimeline timeline;
  timeline.addFile(host);
  timeline.addFile(client);

  const std::vector<LatencyPoint> points = latencyPoints(timeline);
  // Frame 6 has no host time and neither a latency nor an encode time, so five of the six frames
  // remain.
  ASSERT_EQ(points.size(), 5u);
  // Time zero is frame 1's encode start, 2 ms before `start`. Frame 4 begins encoding at 5033333 -
  // 2000, which is 5.033333 s after that. Frame 5 has no encode start, so its send time stands in:
  // 5050000 + 2000 gives 5.052 s.
  const std::vector<double> seconds = {0, 0.016667, 0.033333, 5.033333, 5.052};
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(points[i].seconds, seconds[i], 1e-6);
  }
  // Frame 2 was encoded but never arrived, so it stays a point without a latency.
  EXPECT_FALSE(points[1].latencyMs);
  // From t to t + 500 microseconds is 0.5 ms. value_or turns a missing value into a failed
  // comparison instead of a read of an empty optional.
  EXPECT_DOUBLE_EQ(points[0].latencyMs.value_or(0), 0.5);
  EXPECT_DOUBLE_EQ(points[0].encodeMs.value_or(0), 1.0);
  EXPECT_FALSE(points[4].encodeMs);
  EXPECT_DOUBLE_EQ(points[4].latencyMs.value_or(0), 0.5);

  MetricsTimeline nothing;
  std::string error;
  // No check for gnuplot comes before this, so the reason has to be the same whether or not it is
  // installed.
  EXPECT_FALSE(plotLatency(nothing, "empty", PlotFormat::kSvg, dir.path() / "empty.svg", error));
  EXPECT_NE(error.find("nothing to plot"), std::string::npos) << error;
}

TEST(PlotFormat, TheExtensionNamesIt) {
  EXPECT_EQ(plotFormatOf("a/b.svg"), PlotFormat::kSvg);
  EXPECT_EQ(plotFormatOf("b.png"), PlotFormat::kPng);
  // Only the last extension counts: "b.svg.txt" ends in .txt and ".png.gz" in .gz, while "svg" has
  // none.
  for (const char* refused : {"b.pdf", "b", "b.svg.txt", "svg", ".png.gz"}) {
    EXPECT_FALSE(plotFormatOf(refused)) << refused;
  }
}

}  // namespace
}  // namespace velto::tools
