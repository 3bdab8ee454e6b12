// velto_client_example: the display device's side of a stream, through the
// public headers alone. It creates VeltoRemoteClient with a client
// certificate, connects to the host, hands every received frame to the
// mock decoder, sends a pose message each frame, appends the host's metrics
// records that arrive over the link, prints a progress line a second and,
// once the entry object is gone, a summary read back from its metrics files.
#include <velto_remote/filesystem_pkey_provider.h>
#include <velto_remote/ssl_context_builder.h>
#include <velto_remote/velto_remote.h>
#include <velto_remote/video_codec.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "client_session.h"
#include "example_options.h"
#include "exit_status.h"
#include "metrics_report.h"
#include "stop_request.h"
#include "stream_figures.h"
#include "tls_files.h"

namespace {

namespace fs = std::filesystem;
namespace vr = velto::remote;
using namespace velto::examples;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Default values here hold for options that were not given, because the get methods leave their
// output untouched then. The strings start empty, and parseOptions uses that to tell a missing
// required option from a given one.
struct ClientOptions {
  std::string connect;
  std::string certificate;
  std::string key;
  std::string caDirectory;
  std::string serverName;
  std::string metricsDirectory;
  std::string capture;
  Seconds duration{10};
  uint32_t rate = 60;
  Seconds waitForHost{30};
};

// The host part of "IP:PORT" or "[IP]:PORT".
std::string hostOf(const std::string& address) {
  // In "[::1]:47000" the closing bracket is at index 4, so three characters are taken from index
  // 1: "::1". The colons inside the brackets are why the split below cannot serve this form.
  if (!address.empty() && address.front() == '[') return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.rfind(':'));
}

// The error_code overload reports a failure instead of throwing, and /tmp then takes the place of
// the temporary directory.
std::string defaultMetricsDirectory() {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  return ((error ? fs::path("/tmp") : temp) / "velto_client_metrics").string();
}

constexpr char kClientNotes[] =
    "Exit status: 0 frames were stored, 1 none was (or a component did not start), 2 bad options,\n"
    "3 the address cannot be connected to, 4 a certificate, key or CA file is missing, unreadable or\n"
    "does not parse, 5 the host refused every attempt or its certificate did not pass verification.\n"
    "SIGINT or SIGTERM ends the run early, as its end does.\n";

// Empty, with the exit status in `status`, when the program ends here.
std::optional<ClientOptions> parseOptions(int argc, char** argv, int& status) {
  ExampleOptions options(
      "velto_client_example",
      {{"connect", "IP:PORT of the host (required)"},
       {"cert", "the client's certificate, PEM, naming \"UUID=<uuid>;\" in its common name (required)"},
       {"key", "the client's private key, PEM (required)"},
       {"ca-dir", "directory of trusted CA certificates (hashed names) that issued the host's (required)"},
       {"server-name", "the name or address that the host's certificate must carry (default: the --connect host)"},
       {"metrics-dir", "directory of client_metrics.dat (default: velto_client_metrics in the temporary directory)"},
       {"capture", "file that records every upstream message sent (default: none)"},
       {"duration", "seconds to run after connecting (default 10)"},
       {"rate", "poses per second, one a frame (default 60)"},
       {"wait-for-host", "seconds to wait for the first connection (default 30)"}},
      kClientNotes);
  ClientOptions o;
  // The chain stops at the first failure, so the reason printed is that of the first bad option.
  // After --help no value is read at all, which lets --help work without the required options.
  const bool ok = options.parse(argc, argv) &&
                  (options.helpRequested() ||
                   (options.get("connect", o.connect) && options.get("cert", o.certificate) &&
                    options.get("key", o.key) && options.get("ca-dir", o.caDirectory) &&
                    options.get("server-name", o.serverName) && options.get("metrics-dir", o.metricsDirectory) &&
                    options.get("capture", o.capture) && options.getSeconds("duration", o.duration, 0.1, 86400) &&
                    options.getInteger("rate", o.rate, 1, 240) &&
                    options.getSeconds("wait-for-host", o.waitForHost, 0.1, 3600)));
  const bool complete = !o.connect.empty() && !o.certificate.empty() && !o.key.empty() && !o.caDirectory.empty();
  // The text about required options counts only when everything given was well formed; a malformed
  // value is reported first.
  if (options.endsProgram(ok, complete ? "" : "--connect, --cert, --key and --ca-dir are required", status)) {
    return std::nullopt;
  }
  if (o.serverName.empty()) o.serverName = hostOf(o.connect);
  if (o.metricsDirectory.empty()) o.metricsDirectory = defaultMetricsDirectory();
  return o;
}

// The first problem with the files that the options name, or empty.
std::string checkTlsFiles(const ClientOptions& o) {
  return firstProblem({checkCertificateFile("the client's certificate (--cert)", o.certificate),
                       checkPrivateKeyFile("the client's private key (--key)", o.key),
                       checkCaDirectory("the CA directory (--ca-dir)", o.caDirectory)});
}

// The host's certificate must chain to the given CAs and name the host; the
// client presents its own.
std::shared_ptr<vr::SslContextBuilder> clientTls(const ClientOptions& o) {
  auto tls = std::make_shared<vr::SslContextBuilder>();
  tls->setVerifyCert(true)
      .setVerifyLocation(o.caDirectory)
      .setExpectedHostName(o.serverName)
      .setCertLocation(o.certificate)
      .setPrivateKeyLocation(o.key)
      .setPKeyProvider(std::make_shared<vr::FilesystemPKeyProvider>());
  return tls;
}

// Only the main thread touches these, so plain integers do. Each message handed to the transport
// adds to exactly one of sent and refused, and a pass without a connection adds to neither.
struct PoseCounters {
  uint64_t sent = 0;
  uint64_t refused = 0;  // the upstream queue was full
  uint64_t syncRequests = 0;
  Seconds ran{0};
};

// Sends a pose a frame until the duration is over or a signal came, and
// prints a progress line a second.
PoseCounters run(const ClientOptions& o, vr::TransportClient& transport, ClientSession& session,
                 const StopRequest& stop) {
  PoseCounters poses;
  // The cast truncates to whole clock ticks: at 60 poses a second on a nanosecond clock the period
  // is 16666666 ns.
  const auto period = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / o.rate));
  const Clock::time_point start = Clock::now();
  Clock::time_point nextPose = start;
  ProgressClock progress(start);
  uint32_t poseId = 0;
  while (!stop.requested()) {
    const Clock::time_point now = Clock::now();
    // The end is tested once a pass, before the sleep, so a run can last up to about one period
    // longer than asked. Time spent reconnecting counts towards the duration.
    if (now - start >= o.duration) break;
    if (progress.due(now)) {
      // One copy serves the whole line, so the byte total and the frame counts are not read again
      // at different moments while messages keep arriving.
      const ClientCounters c = session.counters();
      const ProgressClock::Line line = progress.take(now, c.videoBytes + c.audioBytes);
      std::printf("client %5.1fs  frames %llu received, %llu stored  audio %llu  poses %llu sent  %s  %s%s\n",
                  line.elapsed, ull(c.framesReceived), ull(c.framesStored), ull(c.audioReceived), ull(poses.sent),
                  line.rate.c_str(), formatLatency(session.takeLatencies()).c_str(),
                  transport.isConnected() ? "" : "  (reconnecting)");
    }

    // A display device sends its head pose every frame while connected; the
    // schema's upstream message carries its id, which the host's next frame
    // answers.
    nextPose += period;
    // Advancing by a fixed step keeps the average rate even when a single sleep overruns. More
    // than a period behind, the schedule restarts at the present, since catching up would send a
    // burst. At 60 a second, a slot 10 ms in the past is kept, and one 40 ms in the past is moved
    // to now.
    if (nextPose < now - period) nextPose = now;
    // While the link is down the loop keeps its pace, so that the duration, a signal and the
    // progress line are still seen. No id is used up, and a pending key frame request stays
    // pending for the first pose after the reconnection.
    if (!transport.isConnected()) {
      std::this_thread::sleep_until(nextPose);
      continue;
    }
    vr::UpstreamMessage pose;
    // Ids start at 1 and grow by one for each attempt. A refused message uses up its id, so the
    // ids that the host sees can have gaps.
    pose.set_message_id(++poseId);
    if (session.takeSyncRequest()) {
      pose.mutable_media_events()->set_request_sync_frame(true);
      ++poses.syncRequests;
    }
    // The conditional picks one of two counters as an lvalue, and the increment applies to that
    // one.
    ++(transport.send(pose) ? poses.sent : poses.refused);
    std::this_thread::sleep_until(nextPose);
  }
  // The measured time, not the requested one, is the divisor for the mean rates in the summary. It
  // stays zero when run was never called.
  poses.ran = Clock::now() - start;
  return poses;
}

// Call this only after the entry object is gone, because it reads the metrics file back.
void printSummary(const ClientOptions& o, const PoseCounters& poses, const ClientCounters& c) {
  const fs::path metricsFile = fs::path(o.metricsDirectory) / "client_metrics.dat";
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  // The reconnection count is guarded because the counter is unsigned: 0 - 1 would wrap to a huge
  // number. Three connections print as two reconnections.
  std::cout << "client summary\n"
            << "  connected to " << o.connect << " for " << formatSeconds(poses.ran.count()) << "; connections "
            << c.connections
            << ", reconnections " << (c.connections > 0 ? c.connections - 1 : 0) << "\n"
            << "  video frames received " << c.framesReceived << " (first id " << c.firstFrame << ", last "
            << c.lastFrame << ", " << c.videoBytes << " bytes, " << formatMbits(c.videoBytes, poses.ran.count())
            << "), stored by the decoder " << c.framesStored
            << ", not taken by it " << c.framesRejected << "\n"
            << "  audio frames received " << c.audioReceived << " (" << formatMbits(c.audioBytes, poses.ran.count())
            << ")\n"
            << "  upstream messages sent " << poses.sent << " (a pose a frame, " << poses.syncRequests
            << " asking for a key frame), refused " << poses.refused << "\n"
            << "  host metrics records received over the link and appended " << c.hostRecords << "\n";
  printMetricsSection(std::cout, metricsFile, "client records, and the host's that arrived over its link",
                      c.connections);
  std::cout << "  files:\n"
            << "    metrics: " << describeFile(metricsFile) << "\n"
            << "    capture of the sent upstream messages: " << (o.capture.empty() ? "none" : describeFile(o.capture))
            << "\n"
            << "    decoder's output: "
            << (error ? std::string("unknown (no temporary directory)") : describeFile(temp / "output_bitstream.bin"))
            << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each progress line appear at once even when the output goes to a pipe or
  // a file, where stdout would otherwise be fully buffered.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = kExitStreamed;
  const std::optional<ClientOptions> parsed = parseOptions(argc, argv, status);
  if (!parsed) return status;
  const ClientOptions& o = *parsed;
  // Before anything starts a thread, so that every thread blocks the signals.
  StopRequest stop;
  // Checking the files first gives a bad path its own message and exit status 4, before any
  // component is created.
  if (const std::string problem = checkTlsFiles(o); !problem.empty()) {
    std::cerr << "velto_client_example: " << problem << "\n";
    return kExitTlsFile;
  }

  // Outlives the entry object, whose components call it.
  auto session = std::make_shared<ClientSession>();
  // Without this action a signal during the wait for the host would be noticed only at the
  // timeout, since the main thread is blocked there and not polling. The lambda holds its own
  // reference to the session.
  stop.setAction([session] { session->stopWaiting(); });
  if (!o.capture.empty()) vr::VeltoRemoteClient::enableProtoCapture(o.capture);
  // Declared outside the block because the summary needs it after the entry object is destroyed.
  // It remains all zero if no connection came.
  PoseCounters poses;
  {
    auto client = std::make_unique<vr::VeltoRemoteClient>(clientTls(o), o.metricsDirectory, true);
    if (!client->initialize()) {
      std::cerr << "velto_client_example: the client could not be initialised (see the log above)\n";
      return kExitFailed;
    }
    // The session and the observer are hooked up before connect, because the callbacks on other
    // threads read the session's pointers without a lock.
    session->attach(client->getDecoder(), client->getMetrics());
    client->getMetrics().lock()->addObserver(session);
    // The mock decoder takes the stream as it comes (codec "none").
    vr::VideoCodecSettings video;
    video.codec = vr::VideoCodec::kNone;
    if (!client->getDecoder().lock()->initialize(video, std::make_shared<vr::VideoDecoder::Delegate>())) {
      std::cerr << "velto_client_example: the decoder could not be initialised\n";
      return kExitFailed;
    }

    // This strong reference is declared after the entry object and so is released before it at the
    // end of the block.
    const std::shared_ptr<vr::TransportClient> transport = client->getTransport().lock();
    // True means only that the address was accepted and the attempts have begun; whether a
    // connection comes up is learned from the wait below.
    if (!transport->connect(o.connect, session)) {
      std::cerr << "velto_client_example: cannot connect to " << o.connect << "\n";
      return kExitAddress;
    }
    std::cout << "client: connecting to " << o.connect << " (its certificate must name " << o.serverName << ")\n";
    // A false result has three causes, told apart in order: a certificate that failed
    // verification, a signal, which prints nothing, and the timeout, which adds the host's last
    // refusal if there was one.
    if (session->waitForConnection(std::chrono::duration_cast<std::chrono::milliseconds>(o.waitForHost))) {
      std::cout << "client: connected; running for " << formatSeconds(o.duration.count()) << "\n";
      poses = run(o, *transport, *session, stop);
    } else if (session->counters().certificateRefused) {
      std::cerr << "velto_client_example: the host's certificate did not pass verification\n";
    } else if (!stop.requested()) {
      const std::string refusal = session->refusal();
      std::cerr << "velto_client_example: no connection within " << o.waitForHost.count() << " s"
                << (refusal.empty() ? "" : ": the host refused it (" + refusal + ")") << "\n";
    }

    // Reached after a run and after a failed wait alike, so both end the transport the same way.
    transport->disconnect();
    if (!o.capture.empty()) vr::VeltoRemoteClient::disableProtoCapture();
    letMetricsWriterDrain();
    // The entry object goes first, so that the metrics file is closed and
    // complete before it is read.
  }

  // Taken after the block, so that frames which arrived during the shutdown are included in the
  // summary and in the exit status.
  const ClientCounters counters = session->counters();
  printSummary(o, poses, counters);
  // One stored frame is enough for success, however the run ended. Refusals matter only if no
  // connection ever came up: three refusals and no connection give 5, while one connection without
  // a stored frame gives 1, as does a plain timeout.
  if (counters.framesStored > 0) return kExitStreamed;
  const bool refused = counters.connections == 0 && (counters.certificateRefused || counters.refusals > 0);
  return refused ? kExitRefused : kExitFailed;
}
