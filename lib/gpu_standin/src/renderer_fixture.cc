/*
 * Keeps each image and both semaphores in a memfd with a shared mapping, so an importer that maps
 * an exported descriptor works on the same bytes that the methods here read and write. Exports
 * hand out duplicates, so closing one leaves the fixture's own descriptor open. For a frame, a
 * caller fills an image, raises render-done, waits for present-done and compares the digest with
 * the one recorded for the same region.
 */
#include "renderer_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "standin_bitstream.h"
#include "timeline_memory.h"
#include "video_codec.h"

namespace velto::standin {

RendererFixture::Mapping::Mapping(const char* name, size_t size) : size_(size) {
  fd_ = memfd_create(name, MFD_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("memfd_create failed for ") + name);
  void* data = MAP_FAILED;
  // A new memfd is empty, and touching a mapped page beyond the end of its file raises SIGBUS, so
  // the size is set before mapping.
  if (ftruncate(fd_, static_cast<off_t>(size)) == 0) {
    data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  }
  // Either failed step ends here. A constructor that throws gets no destructor call, so the
  // descriptor is closed by hand.
  if (data == MAP_FAILED) {
    close(fd_);
    throw std::runtime_error(std::string("cannot map ") + name);
  }
  data_ = static_cast<uint8_t*>(data);
}

RendererFixture::Mapping::Mapping(Mapping&& other) noexcept
    : fd_(other.fd_), data_(other.data_), size_(other.size_) {
  // With -1 and null the source's destructor releases nothing, which leaves this object the only
  // owner.
  other.fd_ = -1;
  other.data_ = nullptr;
}

RendererFixture::Mapping::~Mapping() {
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

int RendererFixture::Mapping::duplicate() const {
  // Plain dup would leave the copy without the close-on-exec flag.
  const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot duplicate an exported descriptor");
  return fd;
}

RendererFixture::RendererFixture(uint32_t width, uint32_t height, size_t imageCount)
    : width_(width),
      height_(height),
      renderDone_("velto-render-done", kTimelineMemorySize),
      presentDone_("velto-present-done", kTimelineMemorySize) {
  images_.reserve(imageCount);
  for (size_t i = 0; i < imageCount; ++i) images_.emplace_back("velto-image", imageSize());
}

RendererFixture::~RendererFixture() = default;

std::vector<velto::remote::VideoEncoderImportTarget> RendererFixture::exportTargets(uint32_t tiling) const {
  std::vector<velto::remote::VideoEncoderImportTarget> targets;
  for (const Mapping& image : images_) {
    velto::remote::VideoEncoderImportTarget target;
    target.fd = image.duplicate();
    target.size = imageSize();
    target.tiling = tiling;
    targets.push_back(target);
  }
  return targets;
}

int RendererFixture::exportRenderDone() const { return renderDone_.duplicate(); }
int RendererFixture::exportPresentDone() const { return presentDone_.duplicate(); }

uint8_t* RendererFixture::pixels(size_t index) { return images_.at(index).data(); }
const uint8_t* RendererFixture::pixels(size_t index) const { return images_.at(index).data(); }

void RendererFixture::fill(size_t index, uint32_t seed) {
  uint8_t* data = pixels(index);
  // A multiplicative hash of (seed, byte offset): neighbouring pixels, rows
  // and seeds all differ, so a wrong region, pitch or image changes the digest.
  for (size_t i = 0; i < imageSize(); ++i) {
    // For seed 0 and byte 0, v starts as 0x85ebca6b, becomes 0x85eac1bc after the shift by 15, and
    // 0xbc ^ 0xc1 stores 0x7d. The + 1 keeps seed 0 from dropping out of the hash.
    uint32_t v = static_cast<uint32_t>(i) * 0x9e3779b1u ^ (seed + 1) * 0x85ebca6bu;
    v ^= v >> 15;
    data[i] = static_cast<uint8_t>(v ^ (v >> 8));
  }
}

uint64_t RendererFixture::digest(size_t index, uint32_t width, uint32_t height) const {
  if (width > width_ || height > height_) throw std::out_of_range("digest region exceeds the image");
  // The pitch is that of the whole image: in an image 4 pixels wide, a 2 x 2 region covers bytes
  // 0-7 and 16-23.
  return regionDigest(pixels(index), size_t{4} * width_, size_t{4} * width, height);
}

void RendererFixture::advanceRenderDone(uint64_t value) { timelineSignal(renderDone_.data(), value); }
uint64_t RendererFixture::renderDoneValue() const { return timelineValue(renderDone_.data()); }
uint64_t RendererFixture::presentDoneValue() const { return timelineValue(presentDone_.data()); }

bool RendererFixture::waitPresentDone(uint64_t value, std::chrono::milliseconds timeout) const {
  return timelineWaitUntil(presentDone_.data(), value, std::chrono::steady_clock::now() + timeout);
}

FileId RendererFixture::imageFile(size_t index) const { return images_.at(index).file(); }
FileId RendererFixture::renderDoneFile() const { return renderDone_.file(); }
FileId RendererFixture::presentDoneFile() const { return presentDone_.file(); }

}  // namespace velto::standin
