// An application of the installed library: it names the public headers by
// their installed prefix only, and uses a little of each part, BoringSSL and
// protobuf directly among them, so that a missing header, include directory,
// library or runtime path fails its build or its start.
#include <openssl/ssl.h>

#include <velto_remote/audio_factory.h>
#include <velto_remote/filesystem_pkey_provider.h>
#include <velto_remote/log.h>
#include <velto_remote/metrics_factory.h>
#include <velto_remote/nvenc_exception.h>
#include <velto_remote/ssl_context_builder.h>
#include <velto_remote/velto_remote.h>
#include <velto_remote/velto_remote.pb.h>
#include <velto_remote/video_factory.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vr = velto::remote;

namespace {

// Both counters are changed only in check(); main() derives the exit status from failures.
int failures = 0;
int checks = 0;

// Records a failure and carries on, so one run reports every broken part. Because it does not
// stop, callers must guard any later use of an object whose check may have failed.
void check(bool ok, const char* what) {
  ++checks;
  if (ok) return;
  ++failures;
  std::fprintf(stderr, "consumer: FAILED: %s\n", what);
}

class FrameObserver : public vr::ClientFrameStatsObserver {
 public:
  void observe(const vr::ClientFrameMetrics& record) override { frames.push_back(record.rendered_frame_id()); }
  std::vector<uint32_t> frames;
};

// Global because the sink is a lambda without captures and can only reach static state.
int sinkLines = 0;

}  // namespace

int main() {
  log_set_sink([](const char*, int, const char*, int, const char*, va_list, void*) { ++sinkLines; }, nullptr);
  _stub_log(vr::kTagFacade, vr::kLogInfo, "consumer: a line through the application's sink");
  // Taking the sink out again keeps later log lines from reaching the counter.
  log_set_sink(nullptr, nullptr);
  check(sinkLines == 1, "the logger calls the application's sink");

  vr::DownstreamMessage message;
  message.mutable_video()->set_encoded_bitstream("frame");
  message.mutable_video()->mutable_metadata()->set_rendered_frame_id(42);
  vr::DownstreamMessage parsed;
  // Successful parsing alone would not reveal a dropped field, so the nested id 42 is compared
  // after the round trip.
  check(parsed.ParseFromString(message.SerializeAsString()) && parsed.video().metadata().rendered_frame_id() == 42,
        "the message classes serialize and parse");

  // The context is BoringSSL's: the application reads it with BoringSSL.
  vr::SslContextBuilder builder;
  builder.setVerifyCert(true).setPKeyProvider(std::make_shared<vr::FilesystemPKeyProvider>());
  std::unique_ptr<vr::SslContextExData> tls = builder.build();
  // The && keeps a null result from being dereferenced when build() gives nothing.
  check(tls && SSL_CTX_get_min_proto_version(tls->context) == TLS1_3_VERSION, "a TLS 1.3 context is built");

  const char* tmp = std::getenv("TMPDIR");
  // getenv returns null when the variable is unset, and a path cannot be built from null, hence
  // the fallback to /tmp.
  const std::filesystem::path directory = std::filesystem::path(tmp ? tmp : "/tmp") / "consumer-metrics";
  {
    // The enclosing block destroys the metrics object before the file is looked for below.
    std::unique_ptr<vr::ClientMetrics> metrics = vr::MetricsFactory::createClientMetrics(directory.string());
    check(metrics != nullptr, "client metrics open their file");
    if (metrics) {
      auto observer = std::make_shared<FrameObserver>();
      metrics->addObserver(observer);
      metrics->FrameDecodeStart(vr::RenderedFrameId(7));
      // The whole vector is compared, so the single call must have delivered exactly one record,
      // with id 7, by the time it returned.
      check(observer->frames == std::vector<uint32_t>{7}, "metrics show their records to an observer");
    }
  }
  check(std::filesystem::exists(directory / "client_metrics.dat"), "the metrics file is written");

  std::unique_ptr<vr::AudioEncoder> opus = vr::AudioFactory::createEncoder(vr::AudioCodec::kOpus, {});
  std::vector<int16_t> pcm(2 * 960);
  // A repeating ramp gives the encoder a signal other than silence. Its peak is 95 * 200 = 19000,
  // within the int16_t limit of 32767, and the 1920 values hold 20 full ramps.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>((i % 96) * 200);
  std::unique_ptr<vr::Audio> audio;
  // The buffer holds 2 * 960 values but 960 is passed, the count for one of two channels. If
  // creation or initialisation fails, audio stays null and the check below reports it.
  if (opus && opus->initialize(vr::AudioCodecSettings{})) audio = opus->encode(pcm.data(), 960);
  check(audio && !audio->encoded_bitstream().empty(), "the Opus encoder encodes a frame");

  check(vr::VideoFactory::createDecoder(vr::VideoCodec::kNone, {}) != nullptr, "the video factory makes a decoder");

  // The entry class creates its side's components; nothing is connected.
  {
    // Hides the outer tls, which is a built context; the client takes the builder itself.
    auto tls = std::make_shared<vr::SslContextBuilder>();
    tls->setPKeyProvider(std::make_shared<vr::FilesystemPKeyProvider>());
    vr::VeltoRemoteClient client(tls, (directory / "client").string(), true);
    check(client.initialize(), "the client entry object initialises");
    // The getters hand out weak references, so these must be tested while client is still in
    // scope.
    check(!client.getTransport().expired() && !client.getDecoder().expired() && !client.getMetrics().expired(),
          "the client entry object hands out its components");
    check(client.getAudioDecoder().expired(), "the client has no audio decoder");
  }

  bool caught = false;
  try {
    // Throwing here and catching by type needs the exception's type information to match between
    // application and library. An exception of another type would leave main() and end the
    // program.
    throw NVENCException::makeNVENCException("refused", NV_ENC_ERR_INVALID_PARAM, "nvEncOpen", "f.cc", 1);
  } catch (const NVENCException& error) {
    caught = error.getErrorCode() == NV_ENC_ERR_INVALID_PARAM;
  }
  check(caught, "the library's exception is caught by its type");

  // The non-zero status lets a calling script see the failure. With metrics created, 12 checks are
  // counted; without them the observer check is skipped and the total is 11.
  if (failures != 0) {
    std::printf("consumer: %d of %d checks do not hold\n", failures, checks);
    return 1;
  }
  std::printf("consumer: all %d checks hold\n", checks);
  return 0;
}
