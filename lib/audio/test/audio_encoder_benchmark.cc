// Cost of one 10 ms stereo frame at 48 kHz through each audio encoder.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <opus/opus.h>

#include "opus_audio_encoder.h"
#include "pcm_audio_encoder.h"

namespace velto::remote {
namespace {

// 10 ms at 48 kHz is 48000 x 0.010 = 480 samples per channel, so a stereo frame holds 960 values.
constexpr int kFrame = 480;

// One interleaved frame with the same 440 Hz tone on both channels. It spans 4.4 periods, so
// encoding it again and again puts a small jump at each frame boundary.
std::vector<int16_t> toneFrame() {
  std::vector<int16_t> pcm(2 * kFrame);
  for (int i = 0; i < kFrame; ++i) {
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin(2 * 3.14159265 * 440 * i / 48000.0));
  }
  return pcm;
}

// Any encoder with this constructor, `initialize` and `encode` can be measured. Setup and the tone
// stay outside the timed loop.
template <typename Encoder>
void BM_Encode(benchmark::State& state) {
  Encoder encoder{std::weak_ptr<HostMetrics>()};
  AudioCodecSettings settings;
  settings.sampleRate = 48000;
  settings.channels = 2;
  if (!encoder.initialize(settings)) {
    state.SkipWithError("initialize failed");
    return;
  }
  std::vector<int16_t> pcm = toneFrame();
  size_t bytes = 0;
  for (auto _ : state) {
    std::unique_ptr<Audio> audio = encoder.encode(pcm.data(), kFrame);
    bytes += audio->encoded_bitstream().size();
    benchmark::DoNotOptimize(audio);
  }
  // Mean bytes per encoded frame. For PCM it is exactly 2 channels x 480 samples x 2 bytes = 1920.
  state.counters["packet_bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}

// The reference: libopus called directly with the encoder's settings, into
// a buffer of its own.
void BM_OpusDirect(benchmark::State& state) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  // The chain stops at the first failure, so no option call gets an encoder whose creation failed.
  // A refused option leaves a live encoder, which has to be destroyed before returning.
  if (error != OPUS_OK || opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(10)) != OPUS_OK) {
    state.SkipWithError("libopus refused the settings");
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return;
  }
  std::vector<int16_t> pcm = toneFrame();
  std::vector<unsigned char> packet(OpusAudioEncoder::kMaxPacketBytes);
  size_t bytes = 0;
  for (auto _ : state) {
    const opus_int32 n = opus_encode(encoder, pcm.data(), kFrame, packet.data(), static_cast<opus_int32>(packet.size()));
    // A negative result is a libopus error code. Cast to size_t it would swamp the sum, so it
    // counts as zero bytes.
    bytes += n > 0 ? static_cast<size_t>(n) : 0;
    benchmark::DoNotOptimize(packet.data());
  }
  opus_encoder_destroy(encoder);
  state.counters["packet_bytes"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
}

BENCHMARK_TEMPLATE(BM_Encode, OpusAudioEncoder);
BENCHMARK(BM_OpusDirect);
BENCHMARK_TEMPLATE(BM_Encode, PCMAudioEncoder);

}  // namespace
}  // namespace velto::remote

BENCHMARK_MAIN();
