// A synthetic renderer for the encoder on the GPU stand-in, for tests and
// example programs alike: exports its images and its two timeline semaphores
// as descriptors, the way a Vulkan renderer exports its memory (opaque fd) and
// its render-done / present-done semaphores, and plays the renderer's side of
// the frame protocol. It needs no driver library of its own.
//
// Images are linear: `height` rows of 4 * `width` bytes, packed from offset 0,
// one memfd each of exactly 4 * width * height bytes. Each semaphore is a
// memfd of kTimelineMemorySize bytes laid out as timeline_memory.h says;
// the stand-in driver imports both kinds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_id.h"

// Declared only, so that the renderer needs no header of the library: its
// callers hand the targets to the encoder and include the encoder's
// vocabulary (video_codec.h) themselves.
namespace velto::remote {
struct VideoEncoderImportTarget;
}  // namespace velto::remote

namespace velto::standin {

class RendererFixture {
 public:
  RendererFixture(uint32_t width, uint32_t height, size_t imageCount);
  ~RendererFixture();
  RendererFixture(const RendererFixture&) = delete;
  RendererFixture& operator=(const RendererFixture&) = delete;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t imageCount() const { return images_.size(); }
  size_t imageSize() const { return size_t{4} * width_ * height_; }

  // New descriptors, one per image in order, with the image size and
  // `tiling` (1: linear, what the encoder accepts). The caller owns them (and
  // normally hands them to importVulkanTargets).
  std::vector<velto::remote::VideoEncoderImportTarget> exportTargets(uint32_t tiling = 1) const;
  // New descriptors of the semaphores; the caller owns them.
  int exportRenderDone() const;
  int exportPresentDone() const;

  // The image's memory, writable; rows of 4 * width bytes.
  uint8_t* pixels(size_t index);
  const uint8_t* pixels(size_t index) const;
  // Fills image `index` with a pattern derived from `seed` and the byte
  // offset, so that another seed, region, pitch or image gives another digest.
  void fill(size_t index, uint32_t seed);
  // regionDigest of the top-left `width` x `height` pixels of image `index`,
  // the digest that the stand-in encoder records for that region.
  uint64_t digest(size_t index, uint32_t width, uint32_t height) const;
  uint64_t digest(size_t index) const { return digest(index, width_, height_); }

  // The renderer finished the frame `value`: raises render-done to it.
  void advanceRenderDone(uint64_t value);
  uint64_t renderDoneValue() const;
  uint64_t presentDoneValue() const;
  // Waits until present-done reaches `value`; false after `timeout`.
  bool waitPresentDone(uint64_t value, std::chrono::milliseconds timeout) const;

  // Files behind the exported descriptors, to check which descriptors are
  // still open (refersTo) and which ones the stand-in signalled or closed.
  FileId imageFile(size_t index) const;
  FileId renderDoneFile() const;
  FileId presentDoneFile() const;

 private:
  // One memfd and its shared mapping, released together.
  class Mapping {
   public:
    Mapping(const char* name, size_t size);
    ~Mapping();
    Mapping(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping& operator=(Mapping&&) = delete;

    uint8_t* data() const { return data_; }
    FileId file() const { return fileIdOf(fd_); }
    int duplicate() const;  // a new descriptor of the same file

   private:
    int fd_ = -1;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
  };

  uint32_t width_;
  uint32_t height_;
  std::vector<Mapping> images_;
  Mapping renderDone_;
  Mapping presentDone_;
};

}  // namespace velto::standin
