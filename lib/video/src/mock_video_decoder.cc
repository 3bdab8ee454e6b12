/*
 * Saves a received video stream to a file after checking each frame, without decoding anything.
 * The constructor opens the file, initialize() settles the codec, and decode() runs its checks in
 * turn before passing a frame to decodePassThrough(). The open file and the key-frame flag are the
 * state kept between calls. The flag is set once and not cleared, not even by another
 * initialize().
 */
#include "mock_video_decoder.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "log.h"
#include "private_files.h"

namespace velto::remote {

MockVideoDecoder::MockVideoDecoder() {
  std::error_code error;
  const std::filesystem::path directory = systemTempDirectory(error);
  if (error) {
    _stub_log(kTagVideo, kLogError, "Error while reading temporary directory location: (%d) %s", error.value(),
              error.message().c_str());
    return;
  }
  // The temporary directory is shared: a file or link that another user put
  // there under this name is refused, not written through.
  const std::filesystem::path path = directory / "output_bitstream.bin";
  outputFile = openPrivateStream(path, PrivateFileMode::kTruncate, error);
  if (!outputFile) {
    _stub_log(kTagVideo, kLogError, "Unable to open output file %s", path.c_str());
  }
}

bool MockVideoDecoder::initialize(const VideoCodecSettings& settings, std::shared_ptr<Delegate> newDelegate) {
  if (!VideoDecoder::initialize(settings, std::move(newDelegate))) return false;
  if (settings.codec != VideoCodec::kNone) {
    _stub_log(kTagVideo, kLogError, "Invalid codec specified");
    return false;
  }
  return true;
}

int MockVideoDecoder::decode(std::unique_ptr<Video> video) {
  // A null pointer counts as zero views, so it is refused below before anything dereferences it.
  // Views beyond the second are not checked.
  const int views = video ? video->metadata().views_size() : 0;
  if (views < 2) {
    _stub_log(kTagVideo, kLogError, "Invalid number of views (has: %d)", views);
    return -1;
  }
  if (!video->metadata().views(0).has_rgb_frame()) {
    _stub_log(kTagVideo, kLogError, "Required left RGB frame is missing");
    return -1;
  }
  if (!video->metadata().views(1).has_rgb_frame()) {
    _stub_log(kTagVideo, kLogError, "Required right RGB frame is missing");
    return -1;
  }
  if (video->encoded_bitstream().empty()) {
    _stub_log(kTagVideo, kLogWarn, "Unable to decode. Empty encoded buffer provided");
    return 1;
  }
  // Runs after the check for an empty bitstream, so an empty key frame does not end the wait.
  if (!firstKeyFrameFound) {
    if (!video->key_frame()) {
      _stub_log(kTagVideo, kLogWarn, "First frame should be a key frame to decode.");
      return 2;
    }
    firstKeyFrameFound = true;
    _stub_log(kTagVideo, kLogDebug, "Found First key frame.");
  }
  return decodePassThrough(std::move(video));
}

int MockVideoDecoder::decodePassThrough(std::unique_ptr<Video> video) {
  // No flush: the stream buffers, and closing the file writes the rest.
  if (outputFile && !std::ferror(outputFile.get())) {
    const std::string& bitstream = video->encoded_bitstream();
    std::fwrite(bitstream.data(), 1, bitstream.size(), outputFile.get());
  }
  // The result says that the frame passed the checks. A missing file or an earlier write error
  // does not change it.
  return 0;
}

}  // namespace velto::remote
