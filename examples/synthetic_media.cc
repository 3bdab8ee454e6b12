/*
 * Generates deterministic test media: the picture depends only on the frame number and size, the
 * tone only on a running sample position. The drawing paints in layers, with bars first, then the
 * band, then the square on top, so later layers overwrite earlier ones. Width and height must be
 * nonzero, as both are used as divisors.
 */
#include "synthetic_media.h"

#include <cmath>
#include <cstring>

namespace velto::examples {

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// The classic eight bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Rgb kBars[] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                         {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// Position on a path that goes from 0 to `span` and back, `step` per frame.
uint32_t bounce(uint64_t frame, uint32_t step, uint32_t span) {
  // Without this, the modulus below would be zero.
  if (span == 0) return 0;
  // With a span of 100 and a step of 5, frame 21 has travelled 105, past the far end, and lands at
  // 200 - 105 = 95.
  const uint64_t travelled = (frame * step) % (2 * uint64_t{span});
  return static_cast<uint32_t>(travelled <= span ? travelled : 2 * uint64_t{span} - travelled);
}

void put(uint8_t* pixel, Rgb colour) {
  pixel[0] = colour.r;
  pixel[1] = colour.g;
  pixel[2] = colour.b;
  pixel[3] = 255;
}

}  // namespace

void drawTestPattern(uint8_t* pixels, uint32_t width, uint32_t height, uint64_t frame) {
  const size_t rowBytes = size_t{4} * width;
  // At least one pixel, because an image narrower than 8 would otherwise divide by zero below.
  const uint32_t barWidth = width / 8 > 0 ? width / 8 : 1;
  const uint32_t shift = static_cast<uint32_t>((frame * 4) % width);
  // One row of scrolled bars, copied into every row.
  std::vector<uint8_t> barRow(rowBytes);
  // The last % 8 wraps leftover columns: at width 100 a bar is 12 wide, so column 96 gives index 8
  // and becomes bar 0 again.
  for (uint32_t x = 0; x < width; ++x) put(&barRow[size_t{4} * x], kBars[((x + shift) % width) / barWidth % 8]);
  for (uint32_t y = 0; y < height; ++y) std::memcpy(pixels + y * rowBytes, barRow.data(), rowBytes);

  const uint32_t bandHeight = height / 16 > 0 ? height / 16 : 1;
  const uint32_t bandTop = static_cast<uint32_t>((frame * 2) % height);
  for (uint32_t y = bandTop; y < bandTop + bandHeight && y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      put(pixels + y * rowBytes + size_t{4} * x, Rgb{static_cast<uint8_t>(x * 255 / width), 128, 128});
    }
  }

  // At 1280 x 720 the side is 121, so `left` runs from 0 to 1159 and the square stays inside the
  // image.
  const uint32_t side = (width < height ? width : height) / 6 + 1;
  const uint32_t left = bounce(frame, 5, width > side ? width - side : 0);
  const uint32_t top = bounce(frame, 3, height > side ? height - side : 0);
  for (uint32_t y = top; y < top + side && y < height; ++y) {
    for (uint32_t x = left; x < left + side && x < width; ++x) {
      put(pixels + y * rowBytes + size_t{4} * x, {255, 128, 0});
    }
  }
}

ToneGenerator::ToneGenerator(uint32_t sampleRate, uint32_t channels, double frequency)
    : sampleRate(sampleRate), channels(channels), frequency(frequency) {}

// Returns the internal buffer, which the next call overwrites, so the samples must be used or
// copied before then.
const std::vector<int16_t>& ToneGenerator::next(int samplesPerChannel) {
  constexpr double kAmplitude = 0.25 * 32767;
  const double pi = std::acos(-1.0);
  buffer.resize(static_cast<size_t>(samplesPerChannel) * channels);
  for (int i = 0; i < samplesPerChannel; ++i, ++position) {
    // The phase from the position modulo one period keeps its precision.
    const double period = sampleRate / frequency;
    // At 48000 Hz and 480 Hz a period is 100 samples, so position 250 gives phase 0.5.
    const double phase = std::fmod(static_cast<double>(position), period) / period;
    const auto sample = static_cast<int16_t>(kAmplitude * std::sin(2 * pi * phase));
    for (uint32_t c = 0; c < channels; ++c) buffer[static_cast<size_t>(i) * channels + c] = sample;
  }
  return buffer;
}

}  // namespace velto::examples
