// Reassembly of framed messages from stream chunks against memcpy of the
// same bytes in the same pattern: the floor of any reassembly that copies
// each chunk once into the frame it belongs to. And what the count of a
// received frame's objects adds to its parse.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bounded_parse.h"
#include "quic_transport_base.h"
#include "velto_remote.pb.h"

namespace velto::remote {
namespace {

// Video-sized frames, enough of them that the stream is far larger than
// the caches' share of one frame.
constexpr size_t kPayloadBytes = 83333;
constexpr int kFrames = 16;
constexpr size_t kHeaderBytes = 4;

std::string framedStream() {
  std::string one(kHeaderBytes + kPayloadBytes, 'p');
  for (size_t i = 0; i < kHeaderBytes; ++i) one[i] = static_cast<char>((kPayloadBytes >> (8 * i)) & 0xff);
  std::string stream;
  for (int i = 0; i < kFrames; ++i) stream += one;
  return stream;
}

void BM_Reassembly(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::string stream = framedStream();
  QuicTransportBase framing;
  size_t frames = 0;
  const QuicTransportBase::FrameCallback onFrame = [&](uint8_t* payload, size_t size, QuicTransportBase::Clock::time_point) {
    benchmark::DoNotOptimize(payload[size - 1]);
    ++frames;
    return true;
  };
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += chunk) {
      framing.readRawProtoMessagesFromBuffer(7, stream.data() + at, std::min(chunk, stream.size() - at), onFrame);
    }
  }
  if (frames != static_cast<size_t>(state.iterations()) * kFrames) state.SkipWithError("frames lost");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Reassembly)->Arg(1200)->Arg(64 * 1024);

// Each chunk copied to its place in its frame's buffer, split where a frame
// ends, as the reassembly must at least do.
void BM_MemcpyPattern(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::string stream = framedStream();
  const size_t frameBytes = kHeaderBytes + kPayloadBytes;
  std::vector<uint8_t> frame(frameBytes);
  for (auto _ : state) {
    size_t inFrame = 0;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      const char* data = stream.data() + at;
      size_t left = std::min(chunk, stream.size() - at);
      while (left > 0) {
        const size_t n = std::min(left, frameBytes - inFrame);
        std::memcpy(frame.data() + inFrame, data, n);
        benchmark::ClobberMemory();
        inFrame = (inFrame + n) % frameBytes;
        data += n;
        left -= n;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpyPattern)->Arg(1200)->Arg(64 * 1024);

// A video frame as the host sends it: a bitstream of `range(0)` bytes and
// the metadata of two views.
std::string videoPayload(size_t bitstreamBytes) {
  DownstreamMessage message;
  Video& video = *message.mutable_video();
  video.set_encoded_bitstream(std::string(bitstreamBytes, 'b'));
  video.set_key_frame(true);
  video.set_bitrate(20000000);
  Metadata& metadata = *video.mutable_metadata();
  metadata.set_rendered_frame_id(1234);
  metadata.set_upstream_message_id(99);
  metadata.mutable_display_time()->set_timepoint_ns(123456789);
  for (int i = 0; i < 2; ++i) metadata.add_views()->mutable_rgb_frame()->set_width(1920);
  return message.SerializeAsString();
}

void BM_CountParsedObjects(benchmark::State& state) {
  const std::string payload = videoPayload(static_cast<size_t>(state.range(0)));
  const auto* data = reinterpret_cast<const uint8_t*>(payload.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        countParsedObjects(*DownstreamMessage::descriptor(), data, payload.size(), kMaxParsedObjects));
  }
}
BENCHMARK(BM_CountParsedObjects)->Arg(83333)->Arg(400000);

// The parse alone, as a scale for the count.
void BM_ParseFromArray(benchmark::State& state) {
  const std::string payload = videoPayload(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    DownstreamMessage message;
    benchmark::DoNotOptimize(message.ParseFromArray(payload.data(), static_cast<int>(payload.size())));
  }
}
BENCHMARK(BM_ParseFromArray)->Arg(83333)->Arg(400000);

}  // namespace
}  // namespace velto::remote

BENCHMARK_MAIN();
