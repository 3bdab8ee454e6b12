// Loopback sides on the QUIC layer alone: one thread per side drives its
// endpoint over one UDP socket (quic_udp_driver.h), with none of the
// engine's threads, queues or locks. The reference of the engine figures.
#include <netinet/in.h>

#include <climits>

#include "bench_tls.h"
#include "loopback_sides.h"
#include "quic_udp_driver.h"

namespace velto::bench {
namespace {

using remote::quic::QuicConnection;
using remote::quic::QuicMode;
using remote::quic::QuicStream;
using remote::quic::test::TestPeer;
using remote::quic::test::UdpDriver;
using Clock = std::chrono::steady_clock;

constexpr auto kBulkLimit = std::chrono::seconds(120);
constexpr size_t kFrameHeaderBytes = 4;

// A time already past gives 0 rather than a negative wait, and one beyond INT_MAX microseconds,
// about 35 minutes, is cut to that.
int microsecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
}

// Drives `driver` until `done` holds or `limit` has passed.
template <typename Pred>
bool drive(UdpDriver& driver, Pred done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  // The condition is tested before the clock, so a result that arrives in the last pass counts
  // even if the limit ran out meanwhile.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    driver.pass(microsecondsUntil(deadline));
  }
  return true;
}

// What the sending side still has to write: framed messages, then a count
// of bulk bytes.
class Outbox {
 public:
  // The stamp is set as the frame is queued, so time spent waiting in the outbox falls after it.
  // The payload must have room for the stamp; the bench's command line refuses messages below
  // kStampBytes.
  void addFrame(size_t payloadBytes) {
    const size_t at = bytes_.size();
    bytes_.resize(at + kFrameHeaderBytes + payloadBytes, 'v');
    const uint32_t n = static_cast<uint32_t>(payloadBytes);
    // The length goes out lowest byte first, as Inbox reads it: 83333 becomes 85 45 01 00 in hex.
    for (size_t i = 0; i < kFrameHeaderBytes; ++i) bytes_[at + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    stamp(reinterpret_cast<uint8_t*>(&bytes_[at + kFrameHeaderBytes]));
  }
  // Bulk data is kept as a count, so a large transfer needs no buffer of its size.
  void addBulk(uint64_t count) { bulkLeft_ += count; }

  // Writes as much as the stream takes and remembers the rest. It is called directly after
  // something was added, and from onWrite to carry on with what was left.
  void writeTo(QuicStream* stream) {
    while (offset_ < bytes_.size()) {
      const ssize_t n = stream->write(bytes_.data() + offset_, bytes_.size() - offset_);
      if (n <= 0) break;
      offset_ += static_cast<size_t>(n);
    }
    // The buffer is emptied only once it is written out in full. Until then addFrame can append
    // behind the unsent part without disturbing offset_.
    if (offset_ == bytes_.size()) {
      bytes_.clear();
      offset_ = 0;
    }
    // Bulk bytes wait until no framed bytes are left, so they cannot land inside a frame.
    while (bytes_.empty() && bulkLeft_ > 0) {
      const ssize_t n = stream->write(block_.data(), static_cast<size_t>(std::min<uint64_t>(block_.size(), bulkLeft_)));
      if (n <= 0) break;
      bulkLeft_ -= static_cast<uint64_t>(n);
    }
    stream->flush();
    // Asks for write events only while something is left; onWrite then resumes the sending.
    stream->wantWrite(!bytes_.empty() || bulkLeft_ > 0);
  }

 private:
  std::string bytes_;
  size_t offset_ = 0;
  uint64_t bulkLeft_ = 0;
  const std::string block_ = std::string(256 * 1024, 'b');
};

// The receiving side's minimal framing: a 4-byte length, then the message,
// copied once into a frame buffer.
class Inbox {
 public:
  explicit Inbox(LatencyLog& log) : log_(log) {}
  // A chunk may end inside a header or a frame, or hold several frames, so the progress is kept in
  // members between calls. With a 100-byte message and a chunk of 150, the first 104 bytes
  // complete one frame and the other 46 begin the next: 4 of header, 42 of payload.
  void take(const uint8_t* data, size_t length) {
    while (length > 0) {
      if (headerHave_ < kFrameHeaderBytes) {
        const size_t n = std::min(length, kFrameHeaderBytes - headerHave_);
        std::memcpy(header_ + headerHave_, data, n);
        headerHave_ += n;
        data += n;
        length -= n;
        if (headerHave_ < kFrameHeaderBytes) return;
        uint32_t size = 0;
        for (size_t i = 0; i < kFrameHeaderBytes; ++i) size |= static_cast<uint32_t>(header_[i]) << (8 * i);
        frame_.resize(size);
        have_ = 0;
      }
      // Takes no more than this frame lacks; the rest of the chunk starts the next round with a
      // new header.
      const size_t n = std::min(length, frame_.size() - have_);
      std::memcpy(frame_.data() + have_, data, n);
      have_ += n;
      data += n;
      length -= n;
      if (have_ == frame_.size()) {
        // A frame too short for a stamp is consumed but not logged.
        if (frame_.size() >= kStampBytes) log_.delivered(frame_.data());
        headerHave_ = 0;
      }
    }
  }

 private:
  LatencyLog& log_;
  uint8_t header_[kFrameHeaderBytes] = {};
  size_t headerHave_ = 0;
  std::vector<uint8_t> frame_;
  size_t have_ = 0;
};

uint16_t portOf(const UdpDriver& driver) {
  return ntohs(reinterpret_cast<const sockaddr_in*>(driver.address())->sin_port);
}

}  // namespace

void layerHost(const Certs& certs, const Workload& work, Report& out) {
  const auto tls = serverBuilder(certs)->build();
  TestPeer peer(QuicMode::kServer, tls->context, 0);
  UdpDriver driver(peer);
  if (!driver.ok()) return out.put("error", 1);
  out.put("port", portOf(driver));

  QuicStream* stream = nullptr;
  bool go = false;
  bool closed = false;
  Outbox outbox;
  peer.onNewStream = [&](QuicStream* s) { stream = s; };
  peer.onRead = [&](QuicStream* s) {
    char buffer[4096];
    const ssize_t n = s->read(buffer, sizeof buffer);
    if (n > 0) go = true;
    if (n == 0) s->wantRead(false);
  };
  peer.onWrite = [&](QuicStream* s) { outbox.writeTo(s); };
  peer.onConnClosed = [&](QuicConnection*) { closed = true; };

  const auto seconds = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(work.seconds));
  if (work.scenario == Scenario::kListen) {
    const double cpu = processCpuSeconds();
    drive(driver, [] { return false; }, seconds);
    out.put("host_cpu_s", processCpuSeconds() - cpu);
    return;
  }
  // The client's first byte opens its stream here.
  if (!drive(driver, [&] { return go; }, kStepLimit)) return out.put("error", 1);
  const double cpu = processCpuSeconds();
  switch (work.scenario) {
    case Scenario::kBulk:
      outbox.addBulk(work.bulkBytes);
      outbox.writeTo(stream);
      drive(driver, [&] { return closed; }, kBulkLimit);
      break;
    case Scenario::kIdle:
      drive(driver, [] { return false; }, seconds);
      out.put("host_cpu_s", processCpuSeconds() - cpu);
      drive(driver, [&] { return closed; }, kStepLimit);
      return;
    case Scenario::kLatency: {
      const auto start = Clock::now();
      const auto deadline = start + work.receiveLimit();
      int next = 0;
      while (!closed && Clock::now() < deadline) {
        const auto due = start + next * work.period();
        if (next < work.frames() && Clock::now() >= due) {
          outbox.addFrame(work.messageBytes);
          outbox.writeTo(stream);
          ++next;
        }
        driver.pass(next < work.frames() ? microsecondsUntil(start + next * work.period())
                                         : microsecondsUntil(deadline));
      }
      break;
    }
    case Scenario::kListen:
    case Scenario::kFlood:  // through the transports only
      break;
  }
  out.put("host_cpu_s", processCpuSeconds() - cpu);
}

void layerClient(const Certs& certs, const Workload& work, uint16_t port, Report& out) {
  const auto tls = clientBuilder(certs)->build();
  TestPeer peer(QuicMode::kClient, tls->context, 0);
  UdpDriver driver(peer);
  if (!driver.ok()) return out.put("error", 1);

  QuicStream* stream = nullptr;
  bool closed = false;
  uint64_t received = 0;
  LatencyLog latency;
  Inbox inbox(latency);
  peer.onNewConn = [](QuicConnection* c) { c->makeStream(); };
  peer.onNewStream = [&](QuicStream* s) { stream = s; };
  peer.onRead = [&](QuicStream* s) {
    static uint8_t buffer[512 * 1024];
    const ssize_t n = s->read(buffer, sizeof buffer);
    if (n == 0) s->wantRead(false);
    if (n <= 0) return;
    received += static_cast<uint64_t>(n);
    if (work.scenario == Scenario::kLatency) inbox.take(buffer, static_cast<size_t>(n));
  };
  peer.onConnClosed = [&](QuicConnection*) { closed = true; };

  const sockaddr_in server = remote::quic::test::loopback(port);
  QuicConnection* conn = peer.connect(reinterpret_cast<const sockaddr*>(&server));
  if (conn == nullptr || !drive(driver, [&] { return stream != nullptr && conn->handshakeCompleted(); }, kStepLimit)) {
    return out.put("error", 1);
  }

  const double cpu = processCpuSeconds();
  const auto start = Clock::now();
  // Opens the stream at the server: the go of a bulk transfer.
  stream->write("g", 1);
  stream->flush();
  switch (work.scenario) {
    case Scenario::kBulk: {
      if (!drive(driver, [&] { return received >= work.bulkBytes; }, kBulkLimit)) return out.put("error", 1);
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      out.put("mb_per_s", static_cast<double>(work.bulkBytes) / 1e6 / elapsed);
      break;
    }
    case Scenario::kLatency:
      drive(driver, [&] { return static_cast<int>(latency.count()) == work.frames(); }, work.receiveLimit());
      break;
    case Scenario::kIdle:
      drive(driver, [] { return false; },
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(work.seconds)));
      break;
    case Scenario::kListen:
    case Scenario::kFlood:
      break;
  }
  out.put("client_cpu_s", processCpuSeconds() - cpu);
  if (work.scenario == Scenario::kLatency) latency.report(out, work.frames());
  conn->close();
  drive(driver, [&] { return closed; }, kStepLimit);
}

}  // namespace velto::bench
