#include "quic_transport_host.h"

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "bounded_parse.h"
#include "log.h"
#include "printable_text.h"

namespace velto::remote {

namespace {
constexpr size_t kFrameHeaderSize = 4;
}  // namespace

StreamType getStreamType(const DownstreamMessage& message) {
  return message.has_video() ? STREAM_TYPE_VIDEO : STREAM_TYPE_DOWNSTREAM;
}

class QuicTransportHost::SendInFlight {
 public:
  explicit SendInFlight(QuicTransportHost& host) : host(host) {
    // Held for the increment alone: onMessageSent takes the same mutex, so it must be free while
    // the engine works on the message.
    std::lock_guard<std::mutex> lock(host.pendingMessagesMutex);
    ++host.sendsInFlight;
  }
  ~SendInFlight() {
    std::lock_guard<std::mutex> lock(host.pendingMessagesMutex);
    // Every early report belongs to a send still in flight: the last one to
    // leave finds nothing left to claim.
    if (--host.sendsInFlight == 0) host.sentBeforeRecorded.clear();
  }
  // A copy would lower the count twice for one increment and clear early reports that another send
  // still has to claim.
  SendInFlight(const SendInFlight&) = delete;
  SendInFlight& operator=(const SendInFlight&) = delete;

 private:
  QuicTransportHost& host;
};

namespace {

// The frame id is set even without video, where it is 0, so reportSentEnd has to test isVideo and
// cannot rely on an empty frameId.
QuicTransportHost::MessageMetadata metadataOf(const DownstreamMessage& message) {
  QuicTransportHost::MessageMetadata entry;
  entry.frameId = RenderedFrameId(message.has_video() ? message.video().metadata().rendered_frame_id() : 0);
  entry.isVideo = message.has_video();
  entry.hasHostFrameMetrics = message.host_frame_metrics_size() > 0;
  return entry;
}

}  // namespace

QuicTransportHost::QuicTransportHost(std::unique_ptr<QuicEngineFactory>&& engineFactory,
                                     std::weak_ptr<HostMetrics> metrics)
    : metrics(std::move(metrics)), engineFactory(std::move(engineFactory)) {}

QuicTransportHost::~QuicTransportHost() {
  // From onDisconnected, which stop brings on the processing thread or on
  // its own: stop goes on using the transport once that returns.
  if (stoppingThread.load() != std::thread::id()) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Destroyed while its stop() runs, which goes on using it. Aborting.",
              __func__, __LINE__);
    std::abort();
  }
  std::shared_ptr<QuicEngineIfc> current = currentEngine();
  if (!current) return;
  if (current->insideCallback()) {
    _stub_log(kTagTransport, kLogError,
              "%s(%d): Destroyed from inside a delegate callback; the connection closes and the engine ends once "
              "the callback returns.",
              __func__, __LINE__);
    // The reassembly that called the delegate stops after its frame.
    clearAccumulator();
    {
      std::lock_guard<std::mutex> lock(engineMutex);
      engine.reset();
    }
    current->stopAfterCallback(std::move(current));
    return;
  }
  current->disconnect();
  current->stop();
  std::lock_guard<std::mutex> lock(engineMutex);
  engine.reset();
}

// Null until start has created an engine and again after stop, so callers test the result. Keep
// the returned copy for the whole call instead of asking twice, since stop may run in between.
std::shared_ptr<QuicEngineIfc> QuicTransportHost::currentEngine() const {
  std::lock_guard<std::mutex> lock(engineMutex);
  return engine;
}

bool QuicTransportHost::start(const std::string& listenAddress, std::shared_ptr<TransportHost::Delegate> delegate) {
  std::shared_ptr<QuicEngineIfc> started;
  {
    // One lock spans the check and the assignment, so two concurrent starts cannot both create an
    // engine. It ends before the engine starts, because callbacks reach currentEngine, which takes
    // this mutex.
    std::lock_guard<std::mutex> lock(engineMutex);
    if (engine) {
      _stub_log(kTagTransport, kLogError, "%s(%d): Server already started.", __func__, __LINE__);
      return false;
    }
    // Held weakly only: the base's start, which would keep it, is not run.
    this->delegate = delegate;
    // A missing factory counts as a failed creation. Here `engine` stays empty, so start may be
    // called again without a stop.
    std::unique_ptr<QuicEngineIfc> made =
        engineFactory ? engineFactory->createServerEngine(listenAddress, this) : nullptr;
    if (!made) {
      _stub_log(kTagTransport, kLogError, "%s(%d) Failed to create QUIC server", __func__, __LINE__);
      return false;
    }
    engine = std::move(made);
    started = engine;
  }
  // A failed engine stays: start refuses until stop has released it.
  if (!started->start() || !started->connect()) {
    _stub_log(kTagTransport, kLogError, "%s(%d) Failed to start QUIC server.", __func__, __LINE__);
    return false;
  }
  return true;
}

bool QuicTransportHost::stop() {
  // The pointer stays in place while the engine stops, so that its last
  // callbacks (onDisconnected, a final onMessageSent) still find it.
  if (const std::shared_ptr<QuicEngineIfc> current = currentEngine()) {
    if (current->insideCallback()) {
      _stub_log(kTagTransport, kLogError,
                "%s(%d): Called from inside a delegate callback, which stopping would wait for: the host is not "
                "stopped. Call stop from another thread.",
                __func__, __LINE__);
      return false;
    }
    stoppingThread = std::this_thread::get_id();
    current->stop();
    stoppingThread = std::thread::id();
    std::lock_guard<std::mutex> lock(engineMutex);
    if (engine == current) engine.reset();
  }
  return TransportHost::stop();
}

// Runs before the engine has accepted anything, so a message refused later has a start event
// without an end event.
void QuicTransportHost::reportSentStart(const DownstreamMessage& message) {
  if (!message.has_video()) return;
  const std::shared_ptr<HostMetrics> sink = metrics.lock();
  if (!sink) return;
  const Video& video = message.video();
  // The size is that of the encoded bitstream alone, and the display time goes from nanoseconds to
  // microseconds: 5,000,000 becomes 5000.
  sink->VideoSentStart(RenderedFrameId(video.metadata().rendered_frame_id()), video.encoded_bitstream().size(),
                       video.metadata().display_time().timepoint_ns() / 1000);
}

// `caller` is the public method's __func__, so the log names send or sendUnreliably instead of
// this helper.
bool QuicTransportHost::frameOf(const DownstreamMessage* message, const char* caller, std::string& frame) {
  if (!message) {
    _stub_log(kTagTransport, kLogDebug, "%s(%d): Empty message (nullptr) forwarded!", caller, __LINE__);
    return false;
  }
  // Before anything that can wait for queue room.
  reportSentStart(*message);
  frame = serialize(*message);
  return true;
}

bool QuicTransportHost::send(std::unique_ptr<DownstreamMessage> message) {
  std::string frame;
  if (!frameOf(message.get(), __func__, frame)) return false;

  bool accepted = false;
  if (const std::shared_ptr<QuicEngineIfc> current = currentEngine()) {
    // Must exist before the engine gets the message and last until recordSent returns. Otherwise a
    // report arriving in between would find no send in flight and be discarded, and the entry
    // recorded afterwards would wait for a report that has already come.
    SendInFlight inFlight(*this);
    uint32_t messageId = 0;
    accepted = current->send(std::move(frame), getStreamType(*message), messageId);
    if (accepted) recordSent(messageId, metadataOf(*message), *current);
  }
  if (!accepted) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Failed to send DownstreamMessage, Audio=%d, Video=%d", __func__,
              __LINE__, message->has_audio() ? 1 : 0, message->has_video() ? 1 : 0);
  }
  return accepted;
}

bool QuicTransportHost::sendUnreliably(std::unique_ptr<DownstreamMessage> message) {
  std::string frame;
  if (!frameOf(message.get(), __func__, frame)) return false;

  const std::shared_ptr<QuicEngineIfc> current = currentEngine();
  if (!current) return false;
  // Asked at every send: the room a datagram has may change.
  const uint32_t limit = current->getDatagramSizeLimit();
  // The whole frame is compared, header included: at a limit of 1200, a frame of 1200 bytes goes
  // on and one of 1201 is refused.
  if (frame.size() > limit) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Message too big (%lu bytes) to send unreliably. Limit: %u bytes.",
              __func__, __LINE__, static_cast<unsigned long>(frame.size()), limit);
    return false;
  }
  SendInFlight inFlight(*this);
  uint32_t messageId = 0;
  if (!current->sendDatagram(std::move(frame), messageId)) return false;
  recordSent(messageId, metadataOf(*message), *current);
  return true;
}

void QuicTransportHost::recordSent(uint32_t messageId, const MessageMetadata& entry, QuicEngineIfc& current) {
  {
    std::lock_guard<std::mutex> lock(pendingMessagesMutex);
    // A result of 0 means that no report has come yet. If id 7 was reported while its send was
    // still returning, onMessageSent left 7 in the set; erase then gives 1, the table is skipped
    // and the report follows once the lock is released.
    if (sentBeforeRecorded.erase(messageId) == 0) {
      insertPendingLocked(messageId, entry);
      return;
    }
  }
  // The engine wrote the message out before this call could record it.
  reportSentEnd(entry, current);
}

void QuicTransportHost::insertPendingLocked(uint32_t messageId, const MessageMetadata& entry) {
  if (pendingMessages.size() >= kMaxPendingMessages) {
    // Drop the older half, by how many ids were handed out since each (ids
    // wrap modulo 2^32): those are the messages the engine dropped unsent.
    std::vector<uint32_t> ids;
    ids.reserve(pendingMessages.size());
    for (const auto& pending : pendingMessages) ids.push_back(pending.first);
    // Unsigned subtraction survives the wrap: with messageId 2, id 4294967295 has age 3 and id 1
    // has age 1, so the larger number is rightly the older.
    const auto age = [messageId](uint32_t id) { return static_cast<uint32_t>(messageId - id); };
    const auto middle = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
    // Greater age sorts first, so the range before `middle` holds the oldest ids, 512 of 1024. A
    // partition is enough, as the order within each half does not matter.
    std::nth_element(ids.begin(), middle, ids.end(), [&](uint32_t a, uint32_t b) { return age(a) > age(b); });
    for (auto it = ids.begin(); it != middle; ++it) pendingMessages.erase(*it);
  }
  pendingMessages[messageId] = entry;
}

// The early returns come before packetsLost is read, so losses up to a skipped message count
// towards the next video frame that is reported.
void QuicTransportHost::reportSentEnd(const MessageMetadata& entry, QuicEngineIfc& current) {
  if (entry.hasHostFrameMetrics || !entry.isVideo || !entry.frameId) return;
  const std::shared_ptr<HostMetrics> sink = metrics.lock();
  if (!sink) return;
  // Called only here, so the count is what was lost since the previous
  // VideoSentEnd.
  sink->VideoSentEnd(*entry.frameId, current.packetsLost());
}

bool QuicTransportHost::hasUnreliableSupport() const { return true; }

float QuicTransportHost::congestionRatio() const {
  const std::shared_ptr<QuicEngineIfc> current = currentEngine();
  return current ? current->congestionRatio() : 1.0f;
}

uint64_t QuicTransportHost::congestionWindow() const {
  const std::shared_ptr<QuicEngineIfc> current = currentEngine();
  return current ? current->congestionWindow() : 0;
}

bool QuicTransportHost::isClientConnected() const { return clientConnected; }

// This is the limit sendUnreliably applies to the frame, so the header has to fit in it along with
// the message.
uint32_t QuicTransportHost::getMaxUnreliableMsgSize() const {
  const std::shared_ptr<QuicEngineIfc> current = currentEngine();
  return current ? current->getDatagramSizeLimit() : 0;
}

void QuicTransportHost::onConnected() {
  // Set before the delegate is called, so that isClientConnected is already true inside its
  // onConnected. The storage is likewise cleared first, so nothing the delegate records in that
  // call is wiped.
  clientConnected = true;
  if (const std::shared_ptr<HostMetrics> sink = metrics.lock()) {
    // Each connection starts a new, empty metrics file.
    if (MetricsStorageIfc* storage = sink->getStorageInterface(); storage && !storage->clearStorage()) {
      _stub_log(kTagTransport, kLogError, "%s(%d): Failed to clear metrics storage.", __func__, __LINE__);
    }
  }
  if (const std::shared_ptr<TransportHost::Delegate> target = delegate.lock()) target->onConnected();
}

// The metric comes first, so the time the application spends in its handler does not delay it.
void QuicTransportHost::deliver(const UpstreamMessage& message, TransportHost::Delegate& target) {
  if (const std::shared_ptr<HostMetrics> sink = metrics.lock()) {
    sink->UpstreamMessageReceived(UpstreamMessageId(message.message_id()));
  }
  target.onMessageReceived(message);
}

void QuicTransportHost::onMessage(uint32_t streamId, void* data, size_t length) {
  const std::shared_ptr<TransportHost::Delegate> target = delegate.lock();
  if (!target) return;
  // Failure alone does not close the connection, since the callback also returns false for a
  // payload that does not parse; the buffer limit must have been exceeded too.
  const bool taken =
      readRawProtoMessagesFromBuffer(streamId, data, length,
                                     [this, &target](uint8_t* payload, size_t size, Clock::time_point) {
                                       UpstreamMessage message;
                                       if (!parseBounded(message, payload, size)) return false;
                                       deliver(message, *target);
                                       return true;
                                     });
  // A client that makes the host buffer more than any frames in flight
  // need loses its connection; the host goes on.
  if (!taken && bufferLimitExceeded()) {
    if (const std::shared_ptr<QuicEngineIfc> current = currentEngine()) {
      current->closeConnection(kBufferLimitErrorCode, kBufferLimitReason);
    }
  }
}

void QuicTransportHost::onStreamClosed(uint32_t streamId) { releaseAccumulator(streamId); }

void QuicTransportHost::onMessageSent(uint32_t messageId) {
  MessageMetadata entry;
  {
    std::lock_guard<std::mutex> lock(pendingMessagesMutex);
    const auto it = pendingMessages.find(messageId);
    if (it == pendingMessages.end()) {
      // Written out before its send recorded it: that send reports it.
      if (sendsInFlight > 0 && sentBeforeRecorded.size() < kMaxPendingMessages) {
        // The id may belong to no current send, for example one already evicted from the table.
        // Such leftovers go when the last send in flight ends, and the size cap bounds them until
        // then.
        sentBeforeRecorded.insert(messageId);
      }
      return;
    }
    // Copied out so that the report, which calls the engine and the metrics sink, runs without the
    // mutex.
    entry = it->second;
    pendingMessages.erase(it);
  }
  // The engine reporting stays in place until its stop has returned.
  if (const std::shared_ptr<QuicEngineIfc> current = currentEngine()) reportSentEnd(entry, *current);
}

void QuicTransportHost::onDatagram(void* data, size_t length) {
  const std::shared_ptr<TransportHost::Delegate> target = delegate.lock();
  if (!target) return;
  // Also keeps the subtraction below from wrapping: 3 - 4 in size_t would be a huge length. A
  // datagram of exactly 4 bytes passes with a payload size of 0.
  if (length < kFrameHeaderSize) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Incoming datagram not big enough. Buffer length: %lu bytes.",
              __func__, __LINE__, static_cast<unsigned long>(length));
    return;
  }
  // The frame header is skipped unread: the datagram's own length counts.
  UpstreamMessage message;
  if (!parseBounded(message, static_cast<const uint8_t*>(data) + kFrameHeaderSize, length - kFrameHeaderSize)) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Failed to parse datagram of size: %lu bytes.", __func__, __LINE__,
              static_cast<unsigned long>(length - kFrameHeaderSize));
    return;
  }
  deliver(message, *target);
}

void QuicTransportHost::onDisconnected(bool) {
  clientConnected = false;
  // A frame left half received must not be continued with bytes from the next connection.
  clearAccumulator();
  {
    // What the connection still held is never reported sent.
    std::lock_guard<std::mutex> lock(pendingMessagesMutex);
    // sentBeforeRecorded is left alone, as its ids are for sends still in flight and SendInFlight
    // clears them.
    pendingMessages.clear();
  }
  if (const std::shared_ptr<TransportHost::Delegate> target = delegate.lock()) target->onDisconnected();
}

// Only logs; the connection state changes in onDisconnected. The reason is text from the peer,
// hence printableText before it reaches the log.
void QuicTransportHost::onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) {
  if (!isAppError) return;
  _stub_log(kTagTransport, kLogDebug, "%s(%d): onCloseFrameReceived, code: %lu, reason: %s", __func__, __LINE__,
            static_cast<unsigned long>(code), printableText(reason).c_str());
}

}  // namespace velto::remote
