#pragma once

#include <memory>

#include "file_closer.h"
#include "video_decoder.h"

namespace velto::remote {

// The client's decoder: it decodes nothing. It checks that each frame is a
// complete stereo frame, waits for the first key frame, and appends every
// accepted bitstream to "output_bitstream.bin" in the temporary directory so
// the received stream can be inspected or played back offline. Not thread
// safe; one thread at a time calls it.
class MockVideoDecoder : public VideoDecoder {
 public:
  // Opens (and truncates) the dump file; on failure logs one error line and
  // keeps checking frames without writing them.
  MockVideoDecoder();
  ~MockVideoDecoder() override = default;

  // Stores the delegate; true only for `VideoCodec::kNone`.
  bool initialize(const VideoCodecSettings& settings, std::shared_ptr<Delegate> delegate) override;
  // 0: accepted and written; 1: empty bitstream; 2: still waiting for the
  // first key frame; -1: not a complete stereo frame (also for an empty
  // pointer).
  int decode(std::unique_ptr<Video> video) override;

 private:
  int decodePassThrough(std::unique_ptr<Video> video);

  File outputFile;  // null when the dump file could not be opened
  bool firstKeyFrameFound = false;
};

}  // namespace velto::remote
