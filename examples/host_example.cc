// velto_host_example: the rendering machine's side of a stream, through the
// public headers alone. It creates VeltoRemoteHost, initialises the video
// encoder on a synthetic renderer's exported images and timeline semaphores
// and the Opus encoder, listens for one client, renders a moving test
// pattern at the chosen rate and size and sends every encoded frame and a
// tone, prints a progress line a second and, once the entry object is gone,
// a summary read back from its metrics files.
//
// The renderer is the GPU stand-in's (lib/gpu_standin): on a machine
// without an NVIDIA driver the encoder runs on the stand-in's drivers, which
// emit placeholder records instead of video.
#include <velto_remote/audio_codec.h>
#include <velto_remote/metrics_factory.h>
#include <velto_remote/nvenc_exception.h>
#include <velto_remote/velto_remote.h>
#include <velto_remote/video_codec.h>
#include <velto_remote/video_encoder.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "example_options.h"
#include "exit_status.h"
#include "host_session.h"
#include "metrics_report.h"
#include "renderer_fixture.h"
#include "stop_request.h"
#include "stream_figures.h"
#include "synthetic_media.h"
#include "tls_files.h"

namespace {

namespace fs = std::filesystem;
namespace vr = velto::remote;
using namespace velto::examples;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr size_t kImages = 3;
constexpr uint32_t kSampleRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr int kAudioFrameSamples = 960;  // 20 ms per channel
constexpr auto kAudioFramePeriod = std::chrono::milliseconds(20);
constexpr double kToneHz = 440;
// The encoder hands a frame back before encode returns, and present-done
// follows at once; this only guards against a stalled encoder.
constexpr auto kPresentDoneGuard = std::chrono::seconds(5);

struct HostOptions {
  std::string listen;
  std::string allowedUuid;
  Seconds duration{10};
  uint32_t rate = 60;
  FrameSize size{1280, 720};
  Seconds waitForClient{30};
  Seconds linger{2};
};

constexpr char kHostNotes[] =
    "The host's certificate and key, PEM: server.crt and server.key of /usr/local/share/tallwick or\n"
    "/usr/share/tallwick (the first that holds both), else the files that VX_TRANSPORT_CERT_PATH and\n"
    "VX_TRANSPORT_PKEY_PATH name; the CA certificates that issue the clients' certificates in \"ca-certs\"\n"
    "beside the certificate, under their subject hashes. A client's certificate names \"UUID=<uuid>;\" in its\n"
    "common name.\n"
    "Exit status: 0 frames were sent, 1 none was (or a component did not start), 2 bad options,\n"
    "3 the address cannot be listened on, 4 a certificate, key or CA file is missing, unreadable or\n"
    "does not parse. SIGINT or SIGTERM ends the run early, as its end does.\n";

// Empty, with the exit status in `status`, when the program ends here.
std::optional<HostOptions> parseOptions(int argc, char** argv, int& status) {
  ExampleOptions options("velto_host_example",
                         {{"listen", "IP:PORT to listen on (required), e.g. 127.0.0.1:47000"},
                          {"allow-uuid", "the client UUID that its certificate must name (required)"},
                          {"duration", "seconds to stream after the first client connected (default 10)"},
                          {"rate", "frames per second (default 60)"},
                          {"size", "WIDTHxHEIGHT of the rendered frames (default 1280x720)"},
                          {"wait-for-client", "seconds to wait for the first client (default 30)"},
                          {"linger", "seconds to wait for a client that left before ending (default 2)"}},
                         kHostNotes);
  HostOptions o;
  const bool ok = options.parse(argc, argv) &&
                  (options.helpRequested() ||
                   (options.get("listen", o.listen) && options.getUuid("allow-uuid", o.allowedUuid) &&
                    options.getSeconds("duration", o.duration, 0.1, 86400) &&
                    options.getInteger("rate", o.rate, 1, 240) && options.getSize("size", o.size, 16, 8192) &&
                    options.getSeconds("wait-for-client", o.waitForClient, 0.1, 3600) &&
                    options.getSeconds("linger", o.linger, 0, 3600)));
  const bool complete = !o.listen.empty() && !o.allowedUuid.empty();
  if (options.endsProgram(ok, complete ? "" : "--listen and --allow-uuid are required", status)) return std::nullopt;
  return o;
}

// Side-by-side stereo: the mock decoder on the client takes only frames
// that describe two views.
std::unique_ptr<vr::Metadata> frameMetadata(uint64_t frame, uint32_t pose, const FrameSize& size,
                                            Clock::time_point display) {
  auto metadata = std::make_unique<vr::Metadata>();
  metadata->set_rendered_frame_id(frame);
  metadata->set_upstream_message_id(pose);
  metadata->mutable_display_time()->set_timepoint_ns(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(display.time_since_epoch()).count()));
  for (int view = 0; view < 2; ++view) {
    vr::RgbFrame* rgb = metadata->add_views()->mutable_rgb_frame();
    rgb->set_width(size.width / 2);
    rgb->set_height(size.height);
    rgb->set_stride(4 * size.width);
  }
  return metadata;
}

// What the main loop counts itself.
struct RenderCounters {
  uint64_t rendered = 0;
  uint64_t encodeRefused = 0;
  uint64_t audioEncoded = 0;
  Seconds streamed{0};  // from the first connection to the last frame
};

void printProgress(ProgressClock& progress, Clock::time_point now, HostSession& session,
                   const RenderCounters& render) {
  const HostCounters c = session.counters();
  const ProgressClock::Line line = progress.take(now, c.videoBytes + c.audioBytes);
  std::printf("host   %5.1fs  frames %llu rendered, %llu encoded, %llu sent  audio %llu  poses %llu  %s  %s"
              "  lost %llu%s\n",
              line.elapsed, ull(render.rendered), ull(c.framesEncoded), ull(c.framesSent), ull(c.audioSent),
              ull(c.poses), line.rate.c_str(), formatLatency(session.takeLatencies()).c_str(), ull(c.packetsLost),
              session.clientConnected() ? "" : "  (no client)");
}

// Renders, encodes and sends until the duration is over, the client left
// for longer than the linger time, or a signal came.
RenderCounters stream(const HostOptions& o, vr::VeltoRemoteHost& host, HostSession& session,
                      velto::standin::RendererFixture& renderer, const StopRequest& stop) {
  RenderCounters counters;
  const std::shared_ptr<vr::VideoEncoder> encoder = host.getEncoder().lock();
  const std::shared_ptr<vr::AudioEncoder> audio = host.getAudioEncoder().lock();
  const std::shared_ptr<vr::HostMetrics> metrics = host.getMetrics().lock();
  ToneGenerator tone(kSampleRate, kChannels, kToneHz);
  const auto period = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / o.rate));

  const Clock::time_point start = Clock::now();
  ProgressClock progress(start);
  Clock::time_point nextFrame = start;
  Clock::time_point nextAudio = start;
  std::optional<Clock::time_point> clientGoneSince;
  for (uint64_t frame = 1; !stop.requested();) {
    Clock::time_point now = Clock::now();
    if (now - start >= o.duration) break;
    if (progress.due(now)) printProgress(progress, now, session, counters);
    if (!session.clientConnected()) {
      if (!clientGoneSince) clientGoneSince = now;
      if (now - *clientGoneSince >= o.linger) break;
      session.waitForClient(std::chrono::milliseconds(100));
      continue;
    }
    clientGoneSince.reset();

    // An image is drawn again only once the encoder is done with the frame
    // that last used it.
    const size_t index = frame % kImages;
    if (frame > kImages && !renderer.waitPresentDone(frame - kImages, kPresentDoneGuard)) {
      std::cerr << "velto_host_example: the encoder did not finish frame " << frame - kImages << "\n";
      break;
    }
    metrics->EngineBeginFrame(vr::RenderedFrameId(frame));
    drawTestPattern(renderer.pixels(index), renderer.width(), renderer.height(), frame);
    metrics->EngineEndFrame(vr::RenderedFrameId(frame));
    renderer.advanceRenderDone(frame);
    ++counters.rendered;
    // Returns once the frame was encoded and handed to the session, which
    // sent it.
    if (encoder->encode(index, frameMetadata(frame, session.latestPose(), o.size, now + 2 * period), nullptr) != 0) {
      ++counters.encodeRefused;
    }
    ++frame;
    counters.streamed = Clock::now() - start;

    now = Clock::now();
    if (now - nextAudio > std::chrono::milliseconds(200)) nextAudio = now;  // after a pause, no burst
    for (; nextAudio <= now; nextAudio += kAudioFramePeriod) {
      std::vector<int16_t> pcm = tone.next(kAudioFrameSamples);
      std::unique_ptr<vr::Audio> encoded = audio->encode(pcm.data(), kAudioFrameSamples);
      if (!encoded) continue;
      ++counters.audioEncoded;
      session.sendAudio(std::move(encoded));
    }

    nextFrame += period;
    if (nextFrame < now - period) nextFrame = now;  // late: start the schedule again
    std::this_thread::sleep_until(nextFrame);
  }
  return counters;
}

void printSummary(const HostOptions& o, const RenderCounters& render, const HostCounters& c,
                  const fs::path& metricsFile) {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  std::cout << "host summary\n"
            << "  listened on " << o.listen << ", streamed for " << formatSeconds(render.streamed.count())
            << "; client connections " << c.connections << ", reconnections "
            << (c.connections > 0 ? c.connections - 1 : 0) << "\n"
            << "  video " << o.size.width << "x" << o.size.height << " at " << o.rate << " fps: frames rendered "
            << render.rendered << ", encoded " << c.framesEncoded << ", sent " << c.framesSent << " ("
            << formatMbits(c.videoBytes, render.streamed.count()) << ")"
            << (c.framesFailed ? ", not encoded " + n(c.framesFailed) : "")
            << (render.encodeRefused ? ", refused by the encoder " + n(render.encodeRefused) : "")
            << (c.framesRefused ? ", not taken by the transport " + n(c.framesRefused) : "") << "\n"
            << "  audio (Opus, " << kSampleRate / 1000 << " kHz stereo, a " << kToneHz << " Hz tone): frames encoded "
            << render.audioEncoded << ", sent " << c.audioSent << " ("
            << formatMbits(c.audioBytes, render.streamed.count()) << ")"
            << (c.audioRefused ? ", not taken by the transport " + n(c.audioRefused) : "") << "\n"
            << "  upstream messages received " << c.upstreamReceived << ": poses " << c.poses << " ("
            << c.syncRequests << " asking for a key frame), the others batches of the client's metrics records ("
            << c.clientRecords << " records, appended to the host's metrics)\n";
  printMetricsSection(std::cout, metricsFile, "host records, and the client's that arrived over its link",
                      c.connections);
  std::cout << "  files:\n"
            << "    metrics: " << describeFile(metricsFile) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = kExitStreamed;
  const std::optional<HostOptions> parsed = parseOptions(argc, argv, status);
  if (!parsed) return status;
  const HostOptions& o = *parsed;
  // Before anything starts a thread, so that every thread blocks the signals.
  StopRequest stop;
  const HostTlsFiles tlsFiles = findHostTlsFiles();
  if (const std::string problem = checkHostTlsFiles(tlsFiles); !problem.empty()) {
    std::cerr << "velto_host_example: " << problem << "\n";
    return kExitTlsFile;
  }

  // Outlives the entry object: the transport holds it weakly, the encoder
  // and the metrics strongly.
  auto session = std::make_shared<HostSession>();
  auto renderer = std::make_unique<velto::standin::RendererFixture>(o.size.width, o.size.height, kImages);
  const fs::path metricsFile = fs::path(vr::readMetricsOutputPath()) / "host_metrics.dat";
  RenderCounters render;
  {
    auto host = std::make_unique<vr::VeltoRemoteHost>(true, true, std::set<std::string>{o.allowedUuid});
    if (!host->initialize()) {
      std::cerr << "velto_host_example: the host could not be initialised (see the log above)\n";
      return kExitFailed;
    }
    session->attach(host->getTransport(), host->getEncoder(), host->getMetrics());
    host->getMetrics().lock()->addObserver(session);

    vr::VideoCodecSettings video;
    video.codec = vr::VideoCodec::kHEVC;
    video.width = o.size.width;
    video.height = o.size.height;
    video.frameRate = o.rate;
    const std::shared_ptr<vr::VideoEncoder> encoder = host->getEncoder().lock();
    if (!encoder->initialize(video, session, nullptr)) {
      std::cerr << "velto_host_example: the video encoder could not start: it needs an NVIDIA GPU with its driver, "
                   "or the GPU stand-in's directory on LD_LIBRARY_PATH\n";
      return kExitFailed;
    }
    int renderDone = renderer->exportRenderDone();
    int presentDone = renderer->exportPresentDone();
    bool imported = false;
    try {
      imported = encoder->importVulkanTargets(renderer->exportTargets(), renderDone, presentDone);
    } catch (const NVENCException& error) {
      std::cerr << "velto_host_example: registering the images failed: " << error.what() << "\n";
    }
    // A semaphore descriptor that was not imported stays ours.
    if (renderDone >= 0) ::close(renderDone);
    if (presentDone >= 0) ::close(presentDone);
    if (!imported) {
      std::cerr << "velto_host_example: the encoder did not import the renderer's images\n";
      return kExitFailed;
    }
    std::cout << "host: encoding on " << encoder->getSystemInfo() << "\n";
    const vr::AudioCodecSettings audio{vr::AudioCodec::kOpus, kSampleRate, kChannels};
    if (!host->getAudioEncoder().lock()->initialize(audio)) {
      std::cerr << "velto_host_example: the audio encoder could not start\n";
      return kExitFailed;
    }

    const std::shared_ptr<vr::TransportHost> transport = host->getTransport().lock();
    if (!transport->start(o.listen, session)) {
      std::cerr << "velto_host_example: cannot listen on " << o.listen << "\n";
      return kExitAddress;
    }
    stop.setAction([session] { session->stop(); });
    std::cout << "host: listening on " << o.listen << ", waiting for a client whose certificate names UUID "
              << o.allowedUuid << "\n";
    const auto waitFor = std::chrono::duration_cast<std::chrono::milliseconds>(o.waitForClient);
    if (session->waitForClient(waitFor) && !stop.requested()) {
      std::cout << "host: client connected; streaming for up to " << formatSeconds(o.duration.count())
                << ", or until the client has left for " << formatSeconds(o.linger.count()) << "\n";
      render = stream(o, *host, *session, *renderer, stop);
    } else if (!stop.requested()) {
      std::cerr << "velto_host_example: no client came within " << o.waitForClient.count() << " s\n";
    }

    // Neither stops the transport while the other is at it.
    stop.clearAction();
    encoder->flush();
    transport->stop();
    letMetricsWriterDrain();
    // The entry object goes first, so that the metrics file is closed and
    // complete before it is read.
  }
  renderer.reset();

  const HostCounters counters = session->counters();
  printSummary(o, render, counters, metricsFile);
  return counters.framesSent > 0 ? kExitStreamed : kExitFailed;
}
