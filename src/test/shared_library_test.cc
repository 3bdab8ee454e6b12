// Uses the library as an application does, through libvelto_remote.so alone:
// a symbol that the library does not export fails this program's link, and a
// type whose information is not shared fails its catch or its observer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio_factory.h"
#include "filesystem_pkey_provider.h"
#include "log.h"
#include "metrics_factory.h"
#include "nvidia/nvenc_exception.h"
#include "quic/ssl_context_builder.h"
#include "transport_client.h"  // header-only interfaces: they compile here
#include "transport_host.h"
#include "velto_remote.h"
#include "video_factory.h"

namespace velto::remote {
namespace {

namespace fs = std::filesystem;

class Observer : public ClientFrameStatsObserver {
 public:
  void observe(const ClientFrameMetrics& record) override { frames.push_back(record.rendered_frame_id()); }
  std::vector<uint32_t> frames;
};

TEST(SharedLibrary, BuildsTlsContextsWithTheFileKeyProvider) {
  auto provider = std::make_shared<FilesystemPKeyProvider>();
  EXPECT_EQ(provider->exportCertificate("/nonexistent/cert.pem"), nullptr);
  SslContextBuilder builder;
  builder.setVerifyCert(true).setExpectedHostName("host.velto.test").setPKeyProvider(provider);
  std::unique_ptr<SslContextExData> exData = builder.build();
  ASSERT_NE(exData, nullptr);
  EXPECT_NE(exData->context, nullptr);
  EXPECT_FALSE(exData->verificationFailed);

  builder.setCertLocation("/nonexistent/cert.pem");
  EXPECT_EQ(builder.build(), nullptr);
}

TEST(SharedLibrary, MetricsShowTheirRecordsToAnApplicationsObserver) {
  const fs::path directory = fs::temp_directory_path() / ("velto_shared_library_" + std::to_string(::getpid()));
  {
    std::unique_ptr<ClientMetrics> metrics = MetricsFactory::createClientMetrics(directory.string());
    ASSERT_NE(metrics, nullptr);
    auto observer = std::make_shared<Observer>();
    metrics->addObserver(observer);
    metrics->FrameDecodeStart(RenderedFrameId(7));
    metrics->FrameDecodeEnd(RenderedFrameId(8));
    EXPECT_EQ(observer->frames, (std::vector<uint32_t>{7, 8}));
    ASSERT_NE(metrics->getStorageInterface(), nullptr);
    EXPECT_TRUE(metrics->getStorageInterface()->clearStorage());
  }
  EXPECT_TRUE(fs::exists(directory / "client_metrics.dat"));
  fs::remove_all(directory);
}

TEST(SharedLibrary, CodecFactoriesGiveWorkingCodecs) {
  std::unique_ptr<AudioEncoder> audio = AudioFactory::createEncoder(AudioCodec::kPCM, {});
  ASSERT_NE(audio, nullptr);
  AudioCodecSettings settings;
  settings.codec = AudioCodec::kPCM;
  ASSERT_TRUE(audio->initialize(settings));
  std::vector<int16_t> pcm(2 * 480, 3);
  std::unique_ptr<Audio> encoded = audio->encode(pcm.data(), 480);
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(encoded->encoded_bitstream().size(), pcm.size() * sizeof(int16_t));

  std::unique_ptr<VideoDecoder> video = VideoFactory::createDecoder(VideoCodec::kNone, {});
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->decode(nullptr), -1);
  EXPECT_NE(VideoFactory::createEncoder(VideoCodec::kHEVC, {}), nullptr);
}

// The exception is made inside the library; its type information comes from
// there alone (NVENCException has an out-of-line destructor).
TEST(SharedLibrary, NvencExceptionsAreCaughtByType) {
  bool caught = false;
  try {
    throw NVENCException::makeNVENCException("refused", NV_ENC_ERR_INVALID_PARAM, "nvEncOpen", "a/b/file.cc", 12);
  } catch (const NVENCException& error) {
    caught = true;
    EXPECT_EQ(error.getErrorCode(), NV_ENC_ERR_INVALID_PARAM);
    EXPECT_STREQ(error.what(), "nvEncOpen : refused at file.cc:12");
  } catch (...) {
  }
  EXPECT_TRUE(caught);

  try {
    throw NVENCException::makeNVENCException("busy", NV_ENC_ERR_ENCODER_BUSY, "encode", "x.cc", 1);
  } catch (const std::exception& error) {
    const auto* nvenc = dynamic_cast<const NVENCException*>(&error);
    ASSERT_NE(nvenc, nullptr);
    EXPECT_EQ(nvenc->getErrorCode(), NV_ENC_ERR_ENCODER_BUSY);
  }
}

// The entry classes through the library: construction, the client's
// initialize() (no-op metrics, transport, decoder), the host's without a
// certificate, and the capture switches. Below a temporary directory of the
// test's own, where the host's metrics and the decoder's file go.
TEST(SharedLibrary, EntryClassesCreateTheirComponents) {
  std::string pattern = (fs::temp_directory_path() / "velto_shared_library.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path directory = pattern;
  const char* savedTmpDir = std::getenv("TMPDIR");
  const std::string saved = savedTmpDir ? savedTmpDir : "";
  ::setenv("TMPDIR", directory.c_str(), 1);
  ::unsetenv("VX_TRANSPORT_CERT_PATH");
  {
    VeltoRemoteClient client(std::make_shared<SslContextBuilder>(), "", false);
    const VeltoRemoteClientBase& base = client;
    EXPECT_TRUE(base.getTransport().expired());
    ASSERT_TRUE(client.initialize());
    EXPECT_FALSE(base.getTransport().expired());
    EXPECT_FALSE(base.getDecoder().expired());
    EXPECT_FALSE(base.getMetrics().expired());
    EXPECT_TRUE(base.getAudioDecoder().expired());
    EXPECT_TRUE(fs::exists(directory / "output_bitstream.bin"));

    VeltoRemoteClient::enableProtoCapture((directory / "capture.bin").string());
    VeltoRemoteClient::disableProtoCapture();
    EXPECT_TRUE(fs::exists(directory / "capture.bin"));

    std::unique_ptr<VeltoRemote> host = std::make_unique<VeltoRemoteHost>(true, false, std::set<std::string>{});
    // Fails after the metrics, unless this machine's shared configuration
    // holds the host's pair.
    if (!fs::exists("/usr/local/share/tallwick") && !fs::exists("/usr/share/tallwick")) {
      EXPECT_FALSE(host->initialize());
      EXPECT_FALSE(static_cast<VeltoRemoteHost&>(*host).getMetrics().expired());
    }
  }
  if (savedTmpDir) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  fs::remove_all(directory);
}

int sinkLines = 0;

TEST(SharedLibrary, TheLoggerTakesAnApplicationsSink) {
  log_set_sink([](const char*, int, const char*, int, const char*, va_list, void*) { ++sinkLines; }, nullptr);
  _stub_log(kTagFacade, kLogError, "from the application");
  log_set_sink(nullptr, nullptr);
  EXPECT_EQ(sinkLines, 1);
}

}  // namespace
}  // namespace velto::remote
