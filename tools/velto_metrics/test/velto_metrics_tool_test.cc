// The velto_metrics program as a user runs it: what it prints, what it
// writes and its exit status for whole, damaged and unusable files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "record_bytes.h"
#include "scoped_tmp_dir.h"
#include "text_file.h"

namespace velto::tools {
namespace {

namespace fs = std::filesystem;

// The program's exit statuses, as its usage documents them.
constexpr int kWhole = 0;
constexpr int kError = 1;
constexpr int kUsage = 2;
// Some records could still be read: the damaged cases below expect this status together with
// printed figures.
constexpr int kDamaged = 3;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

class VeltoMetricsTool : public ::testing::Test {
 protected:
  // Frame 1 encodes in 400 and frame 2 in 500; from sent start to receive end they take 1000 and
  // 1200. The plot test expects these as 0.40, 0.50, 1.00 and 1.20 ms, so changing a time here
  // changes its texts too.
  void SetUp() override {
    // Two frames, each with its latency and encode time.
    appendMember(whole, hostBytes(encodeSpan(1, 1000, 1400)) + hostBytes(sentStart(1, 1500)) +
                            clientBytes(received(1, 1600, 2500)));
    appendMember(whole, hostBytes(encodeSpan(2, 17600, 18100)) + hostBytes(sentStart(2, 18200)) +
                            clientBytes(received(2, 18300, 19400)));
    // The copy must come after both members are appended, since the truncated file is expected to
    // give the same frame counts as the whole one.
    fs::copy_file(whole, truncated);
    // A gzip member ends in an eight-byte trailer, checksum then length. Cutting four bytes takes
    // only the length, so all the compressed records remain but the last member is incomplete.
    fs::resize_file(truncated, fs::file_size(truncated) - 4);
    // The gzip member itself is complete. The damage is in the records: after two good ones comes
    // a bare header with size 0 and type 2.
    appendMember(damaged, hostBytes(sentStart(1, 1500)) + clientBytes(received(1, 1600, 2500)) + le32(0) + le32(2));
    std::ofstream(empty).flush();
    // The fixed seed gives the same bytes on every run.
    std::mt19937 bits(25);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(bits());
    noise[0] = 'x';  // never a gzip header by chance
    std::ofstream(random, std::ios::binary) << noise;
    // A readable record that belongs to no rendered frame: enough for a summary, but nothing to
    // plot.
    remote::ClientFrameMetrics up;
    up.set_upstream_message_id(3);
    up.set_upstream_message_sent_t(500);
    appendMember(noFrames, clientBytes(up));
    fs::create_directory(directory);
  }

  // Standard output goes to a file that is read back after the child has ended, while standard
  // error comes from runInChild. Each call reuses that file, so O_TRUNC is what keeps an earlier
  // run's output out of the result.
  ToolRun run(const std::vector<std::string>& args) {
    const fs::path out = dir.path() / "stdout.txt";
    const test::ChildResult child = test::runInChild({}, [&] {
      // O_CLOEXEC closes this descriptor at execv; the copy made by dup2 does not inherit the
      // flag, so standard output stays open in the program.
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // 126 here and 127 below lie outside the program's own statuses 0 to 3, so a failed launch
      // cannot pass for a result.
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
      std::vector<char*> argv{const_cast<char*>(VELTO_METRICS_TOOL)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    });
    return {child.exitCode, test::readTextFile(out.string()), child.stderrText};
  }

  // The shell's own lookup decides; its output is discarded so that only the exit status counts.
  static bool gnuplotInstalled() { return std::system("command -v gnuplot >/dev/null 2>&1") == 0; }

  // Members are initialized in the order they are declared, so the directory must stay above the
  // paths built from it.
  test::ScopedTmpDir dir;
  const fs::path whole = dir.path() / "whole.dat";
  const fs::path truncated = dir.path() / "truncated.dat";
  const fs::path damaged = dir.path() / "damaged.dat";
  const fs::path empty = dir.path() / "empty.dat";
  const fs::path random = dir.path() / "random.dat";
  const fs::path noFrames = dir.path() / "no_frames.dat";
  const fs::path directory = dir.path() / "a directory";
  // SetUp never creates this one.
  const fs::path missing = dir.path() / "missing.dat";
};

// The worst status is not the highest number: an unusable file (1) outweighs a damaged one (3).
// Figures from the readable files are still printed when another file fails.
TEST_F(VeltoMetricsTool, SummaryStatusFollowsTheWorstFile) {
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    int status;
    std::vector<std::string> err;  // each in standard error; none at all when empty
    std::string out;               // in standard output; empty: nothing printed
  };
  const std::string figures = "frames: 2 encoded, 2 sent, 2 received";
  const std::vector<Case> cases = {
      {"whole", {whole}, kWhole, {}, whole.string() + ": 2 gzip members, 4 host and 2 client records\n"},
      {"one member", {noFrames}, kWhole, {}, noFrames.string() + ": 1 gzip member, 0 host and 1 client records\n"},
      {"ends inside a member", {truncated}, kDamaged, {"warning", truncated.string(), "ends inside a gzip member"},
       "frames: 2 encoded, 2 sent, 2 received"},
      {"damaged records", {damaged}, kDamaged, {"warning", damaged.string(), "damaged records"},
       "frames: 0 encoded, 1 sent, 1 received"},
      {"directory", {directory}, kError, {directory.string(), "Is a directory"}, ""},
      {"empty", {empty}, kError, {empty.string(), "holds no metrics record"}, ""},
      {"random bytes", {random}, kError, {random.string(), "holds no metrics record"}, ""},
      {"missing", {missing}, kError, {missing.string(), "No such file or directory"}, ""},
      {"a whole file beside an empty one", {whole, empty}, kError, {empty.string()}, figures},
      {"an error outweighs damage", {truncated, random}, kError, {truncated.string(), random.string()}, figures},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"summary"};
    for (const fs::path& file : c.files) args.push_back(file.string());
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // A clean run must leave standard error empty, not merely free of the expected texts.
    if (c.err.empty() && c.status == kWhole) {
      EXPECT_EQ(r.err, "");
    }
    for (const std::string& text : c.err) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
  }
  // The usage names every status.
  const ToolRun usage = run({});
  // No arguments at all counts as wrong usage, and the text goes to standard error.
  EXPECT_EQ(usage.status, kUsage);
  // The line break and the spaces around each digit tie the match to the status list, so a digit
  // elsewhere in the usage does not count.
  for (const char* status : {"\n  0  ", "\n  1  ", "\n  2  ", "\n  3  "}) {
    EXPECT_NE(usage.err.find(status), std::string::npos) << usage.err;
  }
}

TEST_F(VeltoMetricsTool, CsvOfNoRecordIsAnError) {
  const ToolRun r = run({"csv", empty.string()});
  EXPECT_EQ(r.status, kError);
  EXPECT_NE(r.err.find("holds no metrics record"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // With a damaged file csv ends with the same status as summary does.
  EXPECT_EQ(run({"csv", truncated.string()}).status, kDamaged);
}

TEST_F(VeltoMetricsTool, PlotFormatComesFromTheExtension) {
  const fs::path pdf = dir.path() / "plot.pdf";
  // The refusal is checked before the gnuplot test below, so this half also runs on machines
  // without gnuplot.
  const ToolRun refused = run({"plot", pdf.string(), whole.string()});
  EXPECT_EQ(refused.status, kUsage);
  EXPECT_NE(refused.err.find(".svg"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find(".png"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(pdf));
  if (!gnuplotInstalled()) GTEST_SKIP() << "gnuplot is not installed";

  const fs::path png = dir.path() / "plot.png";
  const ToolRun drawn = run({"plot", png.string(), whole.string()});
  // Stops here on failure, as there may be no image to read.
  ASSERT_EQ(drawn.status, kWhole) << drawn.err;
  std::ifstream in(png, std::ios::binary);
  // Starts as eight zero bytes, so a missing or short file leaves zeros behind and fails the
  // comparison with the PNG signature.
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(VeltoMetricsTool, PlotNamesItsFilesTimeAndPercentiles) {
  if (!gnuplotInstalled()) GTEST_SKIP() << "gnuplot is not installed";
  const fs::path svg = dir.path() / "plot.svg";
  // The truncated file holds the same two frames, so the percentiles match those of the whole
  // file. The drawing is written even though the status reports damage.
  const ToolRun r = run({"plot", svg.string(), whole.string(), truncated.string()});
  EXPECT_EQ(r.status, kDamaged) << r.err;
  const std::string drawing = test::readTextFile(svg.string());
  EXPECT_NE(drawing.find("<svg"), std::string::npos);
  // With two values p50 is the smaller and p99 the larger: 1000 and 1200 for latency, 400 and 500
  // for encoding, shown in milliseconds.
  for (const std::string& text : {whole.string(), truncated.string(), std::string("seconds since the first record"),
                                  std::string("p50 1.00 ms, p99 1.20 ms"), std::string("p50 0.40 ms, p99 0.50 ms")}) {
    EXPECT_NE(drawing.find(text), std::string::npos) << text;
  }
}

TEST_F(VeltoMetricsTool, PlotOfNothingSaysSo) {
  if (!gnuplotInstalled()) GTEST_SKIP() << "gnuplot is not installed";
  const fs::path svg = dir.path() / "plot.svg";
  // summary accepts this same file with status 0; for plot, having no frames is an error, and no
  // drawing may be left behind.
  const ToolRun r = run({"plot", svg.string(), noFrames.string()});
  EXPECT_EQ(r.status, kError);
  EXPECT_NE(r.err.find("nothing to plot"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("range is invalid"), std::string::npos) << r.err;  // gnuplot's own words
  EXPECT_FALSE(fs::exists(svg));
}

}  // namespace
}  // namespace velto::tools
