// What the host example renders and plays: a moving test pattern and a
// tone, standing in for an application's frames and its audio.
#pragma once

#include <cstdint>
#include <vector>

namespace velto::examples {

// Draws frame `frame` of the pattern into linear ABGR pixels (bytes R, G, B,
// A), `height` rows of 4 * `width` bytes: colour bars that scroll sideways,
// a band that runs down the image and a square that bounces off its edges,
// so that every frame differs from the one before.
void drawTestPattern(uint8_t* pixels, uint32_t width, uint32_t height, uint64_t frame);

// A sine tone as interleaved 16-bit PCM, continuous across calls.
class ToneGenerator {
 public:
  ToneGenerator(uint32_t sampleRate, uint32_t channels, double frequency);
  // The next `samplesPerChannel` samples of every channel.
  const std::vector<int16_t>& next(int samplesPerChannel);

 private:
  uint32_t sampleRate;
  uint32_t channels;
  double frequency;
  uint64_t position = 0;  // samples per channel so far
  std::vector<int16_t> buffer;
};

}  // namespace velto::examples
