#include "quic_transport_client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "bounded_parse.h"
#include "log.h"
#include "printable_text.h"
#include "quic/ssl_context_builder.h"
#include "transport_capture.h"

namespace velto::remote {
namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(1);
constexpr size_t kFrameHeaderSize = 4;

}  // namespace

QuicTransportClient::QuicTransportClient(std::weak_ptr<ClientMetrics> metrics,
                                         std::shared_ptr<SslContextBuilder>&& sslContextBuilder)
    : QuicTransportClient(std::move(metrics), std::make_unique<QuicEngineFactory>(std::move(sslContextBuilder))) {}

QuicTransportClient::QuicTransportClient(std::weak_ptr<ClientMetrics> metrics,
                                         std::unique_ptr<QuicEngineFactory>&& engineFactory)
    : engineFactory(std::move(engineFactory)), metrics(std::move(metrics)), delivery(std::make_shared<MessageDelivery>()) {}

QuicTransportClient::~QuicTransportClient() {
  disconnect();
  if (engine) engine->stop();
  // stop() reports a connection only with reconnection paused, so no loop
  // can have started since; this only keeps the handle from outliving us.
  joinReconnectLoop();
  engineView = nullptr;
  engine.reset();
}

bool QuicTransportClient::connect(const std::string& address, std::shared_ptr<TransportClient::Delegate> delegate) {
  attemptingConnect = true;
  TransportClient::connect(address, delegate);
  this->delegate = delegate;

  delivery->start(delegate);

  if (!engine) {
    engine = engineFactory->createClientEngine(address, this);
    if (!engine) {
      _stub_log(kTagTransport, kLogError, "Failed to create QUIC engine. Can't establish the connection.");
      attemptingConnect = false;
      return false;
    }
    engineView = engine.get();
  }
  if (!engineStarted) engineStarted = engine->start();
  if (!engineStarted) {
    attemptingConnect = false;
    return false;
  }

  reconnectPaused = false;
  // Cleared here only when the engine began no attempt: one that it began
  // may already have been reported (connected, or a refused certificate)
  // on the engine's threads, and that report stands.
  if (!beginAttempt()) {
    attemptingConnect = false;
    return false;
  }
  return true;
}

bool QuicTransportClient::beginAttempt(uint64_t* reportsBefore) {
  // Marked before the engine's connect, so that a report arriving before
  // it returns clears the mark.
  {
    std::lock_guard<std::mutex> lock(connectedMutex);
    attemptInFlight = true;
    if (reportsBefore) *reportsBefore = connectionReports;
  }
  if (engine->connect()) return true;
  std::lock_guard<std::mutex> lock(connectedMutex);
  attemptInFlight = false;
  return false;
}

bool QuicTransportClient::disconnect() {
  attemptingConnect = false;
  {
    std::lock_guard<std::mutex> lock(connectedMutex);
    reconnectPaused = true;
  }
  connectedCv.notify_all();
  joinReconnectLoop();

  // From inside onMessageReceived this returns at once: the callback
  // returns to a thread that hands over nothing more and ends.
  delivery->stop();

  if (engine) engine->disconnect();
  return TransportClient::disconnect();
}

bool QuicTransportClient::isConnected() {
  std::lock_guard<std::mutex> lock(connectedMutex);
  return connected;
}

void QuicTransportClient::pauseReconnect(bool pause) {
  reconnectPaused = pause;
  if (!pause && engineView.load()) startReconnectLoop(true);
}

bool QuicTransportClient::send(const UpstreamMessage& message) {
  QuicEngineIfc* const quicEngine = engineView.load();
  if (!quicEngine) return false;
  std::string frame = QuicTransportBase::serialize(message);
  bool accepted = false;
  {
    // Held across the hand-over, which never waits on the client, so that
    // the entry is in place before the engine can report the message sent.
    std::lock_guard<std::mutex> lock(pendingMessagesMutex);
    uint32_t msgId = 0;
    accepted = quicEngine->send(std::move(frame), STREAM_TYPE_UPSTREAM, msgId);
    if (accepted) rememberPending(msgId, message, streamSendOrder);
  }
  if (!accepted) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Failed to send UpstreamMessage, id=%d.", __func__, __LINE__,
              static_cast<int>(message.message_id()));
    return false;
  }
  TransportCapture::captureMessage(message);
  return true;
}

bool QuicTransportClient::sendUnreliably(const UpstreamMessage& message) {
  QuicEngineIfc* const quicEngine = engineView.load();
  if (!quicEngine) return false;
  std::string frame = QuicTransportBase::serialize(message);
  // Asked at every send: the limit may follow the connection.
  const uint32_t limit = quicEngine->getDatagramSizeLimit();
  if (frame.size() > limit) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Message too big (%lu bytes) to send unreliably. Limit: %u bytes.",
              __func__, __LINE__, static_cast<unsigned long>(frame.size()), limit);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(pendingMessagesMutex);
    uint32_t msgId = 0;
    // The engine logs why it refuses.
    if (!quicEngine->sendDatagram(std::move(frame), msgId)) return false;
    rememberPending(msgId, message, datagramSendOrder);
  }
  TransportCapture::captureMessage(message);
  return true;
}

bool QuicTransportClient::hasUnreliableSupport() const { return true; }

bool QuicTransportClient::isAttemptingConnect() const { return attemptingConnect; }

uint32_t QuicTransportClient::getMaxUnreliableMsgSize() const {
  const QuicEngineIfc* const quicEngine = engineView.load();
  return quicEngine ? quicEngine->getDatagramSizeLimit() : 0;
}

void QuicTransportClient::rememberPending(uint32_t msgId, const UpstreamMessage& message, SendOrder& order) {
  MessageMetadata& entry = pendingMessages[msgId];
  entry.messageId = UpstreamMessageId(message.message_id());
  entry.hasClientFrameMetrics = message.client_frame_metrics_size() > 0;
  order.push_back(msgId);
}

void QuicTransportClient::forgetDroppedBefore(uint32_t msgId, SendOrder& order) {
  const auto reported = std::find(order.begin(), order.end(), msgId);
  if (reported == order.end()) return;
  for (auto it = order.begin(); it != reported; ++it) pendingMessages.erase(*it);
  order.erase(order.begin(), reported + 1);
}

void QuicTransportClient::onMessageSent(uint32_t msgId) {
  MessageMetadata sent;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(pendingMessagesMutex);
    const auto it = pendingMessages.find(msgId);
    if (it != pendingMessages.end()) {
      sent = it->second;
      found = true;
      pendingMessages.erase(it);
    }
    forgetDroppedBefore(msgId, streamSendOrder);
    forgetDroppedBefore(msgId, datagramSendOrder);
  }
  // Messages with metrics records (the metrics link's batches) report nothing.
  if (!found || sent.hasClientFrameMetrics) return;
  if (const std::shared_ptr<ClientMetrics> clientMetrics = metrics.lock()) {
    clientMetrics->UpstreamMessageSent(sent.messageId);
  }
}

void QuicTransportClient::reportVideoReceived(const DownstreamMessage& message,
                                              QuicTransportBase::Clock::time_point receiveStart) {
  if (!message.has_video()) return;
  const std::shared_ptr<ClientMetrics> clientMetrics = metrics.lock();
  if (!clientMetrics) return;
  const Video& video = message.video();
  clientMetrics->VideoReceiveEnd(RenderedFrameId(video.metadata().rendered_frame_id()),
                                 video.encoded_bitstream().size(),
                                 UpstreamMessageId(static_cast<uint32_t>(video.metadata().upstream_message_id())),
                                 receiveStart);
}

bool QuicTransportClient::parseAndQueue(const uint8_t* payload, size_t size,
                                        QuicTransportBase::Clock::time_point receiveStart) {
  auto message = std::make_unique<DownstreamMessage>();
  if (!parseBounded(*message, payload, size)) return false;
  reportVideoReceived(*message, receiveStart);
  delivery->push(std::move(message));
  return true;
}

void QuicTransportClient::onMessage(uint32_t streamId, void* data, size_t length) {
  if (!delegate.lock()) return;
  const bool taken =
      readRawProtoMessagesFromBuffer(streamId, data, length,
                                     [this](uint8_t* payload, size_t size, QuicTransportBase::Clock::time_point start) {
                                       return parseAndQueue(payload, size, start);
                                     });
  // A server that makes the client buffer more than any frames in flight
  // need loses the connection; the client reconnects as after any loss.
  if (!taken && bufferLimitExceeded()) {
    if (QuicEngineIfc* current = engineView.load()) current->closeConnection(kBufferLimitErrorCode, kBufferLimitReason);
  }
}

void QuicTransportClient::onStreamClosed(uint32_t streamId) { releaseAccumulator(streamId); }

void QuicTransportClient::onDatagram(void* data, size_t length) {
  if (!delegate.lock()) return;
  if (length < kFrameHeaderSize) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Incoming datagram not big enough. Buffer length: %lu bytes.",
              __func__, __LINE__, static_cast<unsigned long>(length));
    return;
  }
  // The frame's length header is not read: the datagram's own length counts.
  parseAndQueue(static_cast<const uint8_t*>(data) + kFrameHeaderSize, length - kFrameHeaderSize,
                QuicTransportBase::Clock::now());
}

void QuicTransportClient::setIsConnected(bool isConnected) {
  {
    std::lock_guard<std::mutex> lock(connectedMutex);
    connected = isConnected;
    attemptInFlight = false;
    ++connectionReports;
  }
  connectedCv.notify_all();
}

void QuicTransportClient::onConnected() {
  if (const std::shared_ptr<ClientMetrics> clientMetrics = metrics.lock()) {
    MetricsStorageIfc* const storage = clientMetrics->getStorageInterface();
    if (storage && !storage->clearStorage()) {
      _stub_log(kTagTransport, kLogError, "%s(%d): Failed to clear metrics storage.", __func__, __LINE__);
    }
  }
  setIsConnected(true);
  attemptingConnect = false;
  // A loop that made this connection ends within a second: after a report
  // of a connection that came up it only sleeps, finds it up and ends, and
  // never waits for the engine lock, which a drop of this connection would
  // hold while it waits for this task.
  joinReconnectLoop();
  if (const std::shared_ptr<TransportClient::Delegate> app = delegate.lock()) app->onConnected();
}

void QuicTransportClient::onDisconnected(bool certificateVerificationFailed) {
  clearAccumulator();
  {
    // The connection's queues are gone: none of these will be reported sent.
    std::lock_guard<std::mutex> lock(pendingMessagesMutex);
    pendingMessages.clear();
    streamSendOrder.clear();
    datagramSendOrder.clear();
  }

  bool wasConnected = false;
  {
    std::lock_guard<std::mutex> lock(connectedMutex);
    wasConnected = connected;
    // Counted before the application hears of it, so that a pauseReconnect
    // (false) from its onDisconnected resumes past this failure.
    if (certificateVerificationFailed) ++certificateFailures;
  }
  if (wasConnected || certificateVerificationFailed) {
    if (const std::shared_ptr<TransportClient::Delegate> app = delegate.lock()) {
      app->onDisconnected(certificateVerificationFailed);
    }
  }
  setIsConnected(false);

  if (certificateVerificationFailed) {
    attemptingConnect = false;
    _stub_log(kTagTransport, kLogError, "Server's certificate verification failed. Reconnects will not be attempted.");
    return;
  }
  startReconnectLoop(false);
}

void QuicTransportClient::onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) {
  _stub_log(kTagTransport, kLogDebug, "%s(%d): onCloseFrameReceived, code: %lu, reason: %s", __func__, __LINE__,
            static_cast<unsigned long>(code), printableText(reason).c_str());
  if (const std::shared_ptr<TransportClient::Delegate> app = delegate.lock()) {
    app->onCloseFrameReceived(isAppError, code, std::move(reason));
  }
}

void QuicTransportClient::startReconnectLoop(bool resuming) {
  std::thread ended;
  {
    // Decided under the mutex under which the loop decides to end and
    // disconnect pauses: a loop is either still going (and goes on) or has
    // ended (and a new one starts), and none starts once disconnect paused.
    std::lock_guard<std::mutex> lock(connectedMutex);
    if (reconnectPaused || (resuming && connected)) return;
    // A resumed loop tries again whatever certificate failure came before.
    if (resuming) certificateFailuresSeen = certificateFailures;
    if (reconnectRunning) return;
    certificateFailuresSeen = certificateFailures;
    ended = std::move(reconnectThread);
    reconnectRunning = true;
    reconnectThread = std::thread(&QuicTransportClient::reconnectLoop, this);
  }
  // It has decided to end: this join waits at most for its last log line.
  if (ended.joinable()) ended.join();
}

void QuicTransportClient::joinReconnectLoop() {
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(connectedMutex);
    loop = std::move(reconnectThread);
  }
  // Outside the mutex, which the loop needs to end.
  if (loop.joinable()) loop.join();
}

void QuicTransportClient::reconnectLoop() {
  int attempt = 0;
  bool reestablished = false;
  std::unique_lock<std::mutex> lock(connectedMutex);
  const auto stopped = [&] { return reconnectPaused || certificateFailures != certificateFailuresSeen; };
  for (;;) {
    if (stopped()) break;
    // The fixed interval; only disconnect, which pauses and notifies, cuts
    // it short.
    if (connectedCv.wait_for(lock, kReconnectInterval, stopped)) break;
    if (connected) break;
    if (attemptInFlight) {
      // An attempt that this loop did not begin (a connect, or one left by a
      // paused loop) is waited for, not dropped: its connection may be
      // coming up, and dropping it would wait for its onConnected, which
      // joins this loop.
      const uint64_t reportsBefore = connectionReports;
      connectedCv.wait(lock, [&] { return connectionReports != reportsBefore || reconnectPaused; });
      continue;
    }

    ++attempt;
    lock.unlock();
    _stub_log(kTagTransport, kLogDebug, "%s(%d): Starting reconnection attempt no. %d", __func__, __LINE__, attempt);
    // Drops an attempt still in flight; its report comes on this thread,
    // before the new attempt is marked.
    engine->disconnect();
    attemptingConnect = true;
    uint64_t reportsBefore = 0;
    const bool begun = beginAttempt(&reportsBefore);
    lock.lock();
    if (!begun) continue;
    if (connected) {
      reestablished = true;
      break;
    }
    connectedCv.wait(lock, [&] { return connectionReports != reportsBefore || reconnectPaused; });
  }
  // Ended under the mutex, together with the decision to end.
  reconnectRunning = false;
  lock.unlock();
  if (reestablished) {
    _stub_log(kTagTransport, kLogInfo, "%s(%d): Connection reestablished after %d attempts.", __func__, __LINE__,
              attempt);
  }
  _stub_log(kTagTransport, kLogDebug, "%s(%d): Reconnect loop completed.", __func__, __LINE__);
}

}  // namespace velto::remote
