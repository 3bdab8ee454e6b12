#include "quic/quic_engine.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "log.h"
#include "printable_text.h"
#include "quic/layer/quic_endpoint.h"
#include "quic/layer/quic_log.h"
#include "quic/quic_address.h"
#include "quic/quic_cb_handler.h"

namespace velto::remote {
namespace {

using namespace std::chrono_literals;

// How long restartStream waits for the new stream; its warning spells the value out as 1s, so the
// two change together.
constexpr auto kStreamCreatedTimeout = 1s;
// The processing thread's sleep before its first pass and whenever the layer names no next
// deadline.
constexpr auto kFallbackWait = 100us;

// The same values serve client and server; start has them checked against the mode before it
// creates anything.
quic::QuicSettings engineSettings() {
  quic::QuicSettings settings;
  settings.idleTimeoutSec = 8;
  settings.ccAlgo = quic::QuicCcAlgo::kCubic;
  settings.datagrams = true;
  settings.pacePackets = false;
  settings.delayedAcks = true;
  settings.initMaxStreamDataBidiRemote = 6291456;
  settings.initMaxStreamDataBidiLocal = 6291456;
  settings.alpn = "DEDIZU";
  return settings;
}

}  // namespace

// Only stores its arguments: the endpoint and thread come with start, the socket with connect. The
// delegate is kept as a plain pointer and may still be told of a disconnection during destruction,
// so it must outlive the engine.
QuicEngine::QuicEngine(QuicEngineIfc::Mode mode, std::string address, QuicEngineIfc::Delegate* delegate,
                       std::unique_ptr<SslContextExData>&& sslCtx, uint32_t datagramSizeLimit,
                       bool blockingStreamQueues)
    : engineCtx(std::make_shared<EngineCtx>()),
      mode(mode),
      address(std::move(address)),
      datagramSizeLimit(datagramSizeLimit) {
  engineCtx->delegate = delegate;
  engineCtx->sslCtx = std::move(sslCtx);
  engineCtx->blockingStreamQueues = blockingStreamQueues;
}

QuicEngine::~QuicEngine() {
  // An owner that did not hand the engine over (stopAfterCallback): its
  // threads can neither be joined from here nor outlive it.
  if (insideCallback()) {
    _stub_log(kTagTransport, kLogError,
              "%s(%d): The engine is destroyed from inside one of its callbacks, which its end waits for. Aborting.",
              __func__, __LINE__);
    std::abort();
  }
  terminate();
}

bool QuicEngine::start() {
  // Started once; a stopped engine stays stopped.
  if (terminating || processingThread.joinable()) return false;

  if (const char* level = std::getenv("VX_QUIC_LSQUIC_LOG_LEVEL")) {
    quic::quicLoggerInit(&QuicCbHandler::handleLog, this);
    quic::quicSetLogLevel(level);
  }

  const quic::QuicMode quicMode = mode == Mode::Server ? quic::QuicMode::kServer : quic::QuicMode::kClient;
  const quic::QuicSettings settings = engineSettings();
  if (!quic::checkSettings(settings, quicMode, nullptr)) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Incorrect settings passed to QUIC engine.", __func__, __LINE__);
    return false;
  }

  streamIf = std::make_unique<quic::QuicCallbacks>();
  streamIf->onNewConn = &QuicCbHandler::handleConnNew;
  streamIf->onConnClosed = &QuicCbHandler::handleConnClose;
  streamIf->onNewStream = &QuicCbHandler::handleStreamNew;
  streamIf->onRead = &QuicCbHandler::handleStreamRead;
  streamIf->onWrite = &QuicCbHandler::handleStreamWrite;
  streamIf->onClose = &QuicCbHandler::handleStreamClose;
  streamIf->onDatagramWrite = &QuicCbHandler::handleDatagramWrite;
  streamIf->onDatagram = &QuicCbHandler::handleDatagramRead;
  streamIf->onCloseFrameReceived = &QuicCbHandler::handleCloseFrameReceived;
  streamIf->packetsOut = &QuicCbHandler::handlePacketsOut;
  streamIf->getSslCtx = &QuicCbHandler::handleSslGetCtx;
  streamIf->onWarning = &QuicCbHandler::handleWarning;

  quic::QuicEndpointConfig config;
  config.mode = quicMode;
  config.settings = settings;
  config.callbacks = streamIf.get();
  config.streamIfCtx = this;
  config.packetsOutCtx = engineCtx.get();

  std::lock_guard<OwnedMutex> lock(engineMutex);
  lsquicEngine = quic::QuicEndpoint::create(config);
  if (!lsquicEngine) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to create engine.", __func__, __LINE__);
    return false;
  }
  // Its first pass waits for this lock, so it starts after start returns.
  processingThread = std::thread(&QuicEngine::processingLoop, this);
  return true;
}

void QuicEngine::stop() {
  if (insideCallback()) {
    _stub_log(kTagTransport, kLogError,
              "%s(%d): Called from inside one of the engine's callbacks, which stopping waits for; not stopped.",
              __func__, __LINE__);
    return;
  }
  terminate();
}

bool QuicEngine::insideCallback() const {
  return engineMutex.heldByCurrentThread() || engineCtx->connectedTaskThread.load() == std::this_thread::get_id();
}

void QuicEngine::stopAfterCallback(std::shared_ptr<QuicEngineIfc> self) {
  if (!engineMutex.heldByCurrentThread()) {
    if (insideCallback()) {
      _stub_log(kTagTransport, kLogError,
                "%s(%d): The engine's owner is destroyed from inside onConnected, which the engine's end waits for. "
                "Aborting.",
                __func__, __LINE__);
      std::abort();
    }
    disconnect();
    stop();
    return;
  }
  // A stop on another thread is ending the engine already.
  if (terminating.exchange(true)) return;
  if (QuicConnCtx* conn = engineCtx->conn.get()) {
    // The owner goes once this returns, so a connected task that is still
    // reporting to it is waited for; a send of it that waits for room, which
    // this thread would have to make, fails first.
    conn->datagramQueue->clear();
    for (const auto& stream : conn->streams) stream->sendQueue->clear();
    if (conn->connectedFuture.valid()) conn->connectedFuture.wait();
  }
  engineCtx->delegate = nullptr;
  selfAfterCallback = std::move(self);
  wakeProcessing();
  std::lock_guard<std::mutex> lock(restartMutex);
  restartCv.notify_all();
}

// Opens the socket in either mode and, for a client, also begins the connection. It can be called
// again on a running engine: the previous socket is shut down first and replaced.
bool QuicEngine::connect() {
  // A stopped engine opens no socket that nothing would close again.
  if (terminating) return false;
  std::string host;
  int port = 0;
  if (!parseServerAddress(address, host, port)) {
    _stub_log(kTagTransport, kLogError,
              "%s(%d): Incorrect format of the server address: \"%s\". Expected format: IPv4=\"IP:PORT\" "
              "IPv6=\"[IP]:PORT\"",
              __func__, __LINE__, address.c_str());
    return false;
  }

  std::unique_ptr<QuicSocketIfc> oldSocket;
  {
    std::lock_guard<OwnedMutex> lock(engineMutex);
    oldSocket = std::move(engineCtx->socket);
  }
  // Without the lock: the old socket's thread may be waiting for it in
  // onPacket, and disconnecting joins that thread.
  if (oldSocket) {
    oldSocket->disconnect();
    oldSocket.reset();
  }

  // Bound without the lock as well: a socket whose start fails joins its
  // thread, which may be waiting for the lock in onPacket. Packets that the
  // layer hands out before the socket is stored wait as unsent.
  auto socket =
      std::make_unique<QuicSocket>(mode == Mode::Server ? QuicSocket::Mode::Server : QuicSocket::Mode::Client);
  const bool bound = socket->connect(host, port, this);

  std::lock_guard<OwnedMutex> lock(engineMutex);
  // Stored even when binding failed, so that the next connect or terminate disconnects it like any
  // other socket.
  engineCtx->socket = std::move(socket);
  if (!bound) {
    _stub_log(kTagTransport, kLogError,
              "%s(%d): Failed to connect/bind to the socket on address: %s:%d. QUIC engine can't start.", __func__,
              __LINE__, host.c_str(), port);
    return false;
  }
  if (mode == Mode::Server) return true;

  if (!lsquicEngine) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to create client connection.", __func__, __LINE__);
    return false;
  }
  // A refused certificate of an earlier attempt must not be reported for
  // this one, which may end before any certificate arrives.
  if (engineCtx->sslCtx) engineCtx->sslCtx->verificationFailed = false;
  // Read only after the bind, which is what settles the local address.
  const sockaddr_storage local = engineCtx->socket->getLocalAddress();
  const sockaddr_storage remote = engineCtx->socket->getRemoteAddress();
  if (!lsquicEngine->connect(reinterpret_cast<const sockaddr*>(&local), reinterpret_cast<const sockaddr*>(&remote),
                             engineCtx.get(), nullptr)) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to create client connection.", __func__, __LINE__);
    return false;
  }
  wakeProcessing();
  return true;
}

// Ends the connection but leaves the endpoint, thread and socket in place. If there was a
// connection, the delegate's onDisconnected runs on the calling thread, with the engine lock held,
// before this returns.
void QuicEngine::disconnect() {
  {
    std::lock_guard<OwnedMutex> lock(engineMutex);
    dropConnection();
  }
  // The close goes out at the next pass; without a wake-up that pass could
  // wait for a timer as far away as the idle time-out.
  wakeProcessing();
}

// Gives the layer a code and a reason to close with and, unlike disconnect, leaves the context
// attached. Without a live connection it returns without even a wake-up.
void QuicEngine::closeConnection(uint64_t code, const std::string& reason) {
  {
    // Inside a delegate callback this thread holds the lock already.
    std::unique_lock<OwnedMutex> lock(engineMutex, std::defer_lock);
    // A deferred lock that was never taken releases nothing, so a callback's own hold on the mutex
    // survives the end of this scope.
    if (!engineMutex.heldByCurrentThread()) lock.lock();
    const QuicConnCtx* conn = engineCtx->conn.get();
    if (!conn || !conn->conn) return;
    _stub_log(kTagTransport, kLogInfo, "%s(%d): Closing connection (id=%lu) with application error %lu: %s",
              __func__, __LINE__, getNumericIdFromConn(conn->conn), static_cast<unsigned long>(code), printableText(reason).c_str());
    // The layer reads no stream of it any more and sends the close at its
    // next processing; its end then comes back through handleConnClose.
    conn->conn->abort(1, code, reason.c_str());
  }
  wakeProcessing();
}

// Fails the waiting senders, detaches and closes the streams and the connection, destroys the
// context and only then tells the delegate, which therefore finds no connection any more. A second
// call finds no context and reports nothing, so terminate can follow disconnect without a double
// notice.
void QuicEngine::dropConnection() {
  QuicConnCtx* conn = engineCtx->conn.get();
  if (!conn) return;
  _stub_log(kTagTransport, kLogDebug, "%s(%d): Dropping connection.", __func__, __LINE__);

  // Waiting senders fail; queued messages are never reported sent.
  conn->datagramQueue->clear();
  for (const auto& stream : conn->streams) stream->sendQueue->clear();

  // Detached first, so the layer's later close callbacks find no context.
  for (const auto& stream : conn->streams) {
    if (!stream->stream) continue;
    stream->stream->setCtx(nullptr);
    stream->stream->shutdown(2);
    stream->stream->close();
    stream->stream = nullptr;
  }
  if (conn->conn) {
    conn->conn->setCtx(nullptr);
    conn->conn->goingAway();
    conn->conn->close();
  }

  // Moved out under the connection-state lock, so that a withConnection reader sees either the
  // whole context or none.
  std::unique_ptr<QuicConnCtx> dropped;
  {
    std::lock_guard<std::mutex> lock(engineCtx->connStateMutex);
    dropped = std::move(engineCtx->conn);
  }
  // Outside the connection-state lock: this waits for the connected task,
  // whose onConnected may still be sending.
  dropped.reset();

  // The flag tells the delegate whether a refused certificate was involved; without TLS data it is
  // false.
  if (engineCtx->delegate) engineCtx->delegate->onDisconnected(engineCtx->sslCtx && engineCtx->sslCtx->verificationFailed);
}

void QuicEngine::terminate() {
  if (terminating.exchange(true)) return;

  {
    std::lock_guard<OwnedMutex> lock(engineMutex);
    if (lsquicEngine) lsquicEngine->cooldown();
    wakeProcessing();
  }
  {
    std::lock_guard<std::mutex> lock(restartMutex);
    restartCv.notify_all();
  }
  if (processingThread.joinable()) processingThread.join();
  finishTermination(false);
}

void QuicEngine::finishTermination(bool coolDown) {
  std::unique_ptr<QuicSocketIfc> socket;
  {
    std::lock_guard<OwnedMutex> lock(engineMutex);
    if (coolDown && lsquicEngine) lsquicEngine->cooldown();
    dropConnection();
    if (lsquicEngine) {
      lsquicEngine->processConns();
      if (lsquicEngine->hasUnsentPackets()) lsquicEngine->sendUnsentPackets();
    }
    socket = std::move(engineCtx->socket);
  }
  if (socket) {
    socket->disconnect();
    socket.reset();
  }

  std::unique_ptr<QuicConnCtx> leftover;
  {
    std::lock_guard<OwnedMutex> lock(engineMutex);
    lsquicEngine.reset();
    std::lock_guard<std::mutex> stateLock(engineCtx->connStateMutex);
    leftover = std::move(engineCtx->conn);
  }
  leftover.reset();
  engineCtx->sslCtx.reset();
}

// Takes only wakeMutex, so it may be called with or without the engine lock.
void QuicEngine::wakeProcessing() {
  {
    std::lock_guard<std::mutex> lock(wakeMutex);
    wakeRequested = true;
  }
  processingCv.notify_all();
}

void QuicEngine::processingLoop() {
  // Released last, after every other use of this engine by this thread.
  std::shared_ptr<QuicEngineIfc> owner;
  {
    std::unique_lock<OwnedMutex> lock(engineMutex);
    std::chrono::microseconds wait = kFallbackWait;
    while (!terminating) {
      lock.unlock();
      {
        std::unique_lock<std::mutex> wakeLock(wakeMutex);
        processingCv.wait_for(wakeLock, wait, [this] { return wakeRequested; });
        wakeRequested = false;
      }
      lock.lock();

      checkStreamHasAnythingToWrite();
      QuicConnCtx* conn = engineCtx->conn.get();
      if (conn && conn->conn && (!conn->pendingDatagram.empty() || !conn->datagramQueue->isEmpty())) {
        wantDatagramWrite(*conn);
      }
      lsquicEngine->processConns();
      if (lsquicEngine->hasUnsentPackets()) lsquicEngine->sendUnsentPackets();
      int diff = 0;
      wait = lsquicEngine->earliestAdvTick(&diff) ? std::chrono::microseconds(diff > 0 ? diff : 0) : kFallbackWait;
    }
    owner = std::move(selfAfterCallback);
  }
  // An owner destroyed from inside a callback left the engine's end to
  // this thread, which no one joins.
  if (!owner) return;
  finishTermination(true);
  processingThread.detach();
}

// Only switches write interest on. Besides queued messages it looks for a message already taken
// off the queue and for unsent handshake bytes, which an empty queue would not reveal.
void QuicEngine::checkStreamHasAnythingToWrite() {
  QuicConnCtx* conn = engineCtx->conn.get();
  if (!conn) return;
  for (const auto& stream : conn->streams) {
    if (!stream->stream) continue;
    bool work = !stream->sendQueue->isEmpty();
    if (!work) {
      std::lock_guard<std::mutex> lock(stream->writeMutex);
      work = !stream->pendingMessage.empty() || !stream->handshakeUnsent.empty();
    }
    if (work) stream->stream->wantWrite(true);
  }
}

// Entry point for the socket's packets. One that finds no endpoint is dropped, as happens when the
// socket is bound before start. Read interest is renewed on each open stream, and the wake-up
// brings the pass that handles the new data.
void QuicEngine::onPacket(void* data, size_t length, sockaddr_storage* local, sockaddr_storage* peer, int ecn) {
  std::lock_guard<OwnedMutex> lock(engineMutex);
  if (!lsquicEngine) {
    _stub_log(kTagTransport, kLogDebug, "%s(%d): Engine stopping, can't process packets.", __func__, __LINE__);
    return;
  }
  lsquicEngine->packetIn(static_cast<const unsigned char*>(data), length, reinterpret_cast<const sockaddr*>(local),
                         reinterpret_cast<const sockaddr*>(peer), engineCtx.get(), ecn);
  if (QuicConnCtx* conn = engineCtx->conn.get()) {
    for (const auto& stream : conn->streams) {
      if (stream->stream) stream->stream->wantRead(true);
    }
  }
  wakeProcessing();
}

bool QuicEngine::send(std::string&& data, StreamType type, uint32_t& msgId) {
  if (terminating) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Process already terminating. Can't send message.", __func__, __LINE__);
    return false;
  }
  const std::shared_ptr<quic::MessageQueue> queue =
      engineCtx->withConnection([&](const QuicConnCtx* conn) -> std::shared_ptr<quic::MessageQueue> {
        if (!conn) {
          _stub_log(kTagTransport, kLogDebug, "%s(%d): Engine not yet initialized.", "send", __LINE__);
          return nullptr;
        }
        const QuicStreamCtx* stream = findStreamByType(conn, type);
        if (!stream) {
          _stub_log(kTagTransport, kLogError, "%s(%d): Failed to find stream for type: %d", "send", __LINE__, type);
          return nullptr;
        }
        return stream->sendQueue;
      });
  if (!queue) return false;
  // A full blocking queue waits here, holding no lock of the engine; but
  // not on a thread inside one of the engine's callbacks, which holds the
  // engine lock: only the processing thread makes room, under that lock,
  // so it would wait for good.
  if (!queue->tryEnqueue(std::move(data), msgId, !engineMutex.heldByCurrentThread())) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to send the message. Stream is most likely terminating.",
              __func__, __LINE__);
    return false;
  }
  armStreamWrite(queue);
  wakeProcessing();
  return true;
}

// Saves the wait for the next pass to arm the write, but never waits for the lock itself: if it is
// busy, the caller's wakeProcessing brings a pass that does the same. The stream is found by its
// queue and not by its type, since a restart may have put another stream of that type in place
// since the enqueue.
void QuicEngine::armStreamWrite(const std::shared_ptr<quic::MessageQueue>& queue) {
  // A callback of this thread holds the lock already: the processing loop
  // arms the write on its next pass.
  if (engineMutex.heldByCurrentThread() || !engineMutex.try_lock()) return;
  std::lock_guard<OwnedMutex> lock(engineMutex, std::adopt_lock);
  QuicConnCtx* conn = engineCtx->conn.get();
  if (!conn) return;
  for (const auto& stream : conn->streams) {
    if (stream->sendQueue != queue) continue;
    if (stream->stream) stream->stream->wantWrite(true);
    return;
  }
}

// Checks the size against the upper limit first and the connection's minimum second. The limit is
// fetched before withConnection is entered, because getDatagramSizeLimit takes the same
// non-recursive lock.
bool QuicEngine::sendDatagram(std::string&& data, uint32_t& msgId) {
  if (terminating) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Process already terminating. Can't send message.", __func__, __LINE__);
    return false;
  }
  // What the connection cannot carry now is refused here, with a line,
  // rather than accepted and then never sent.
  const uint32_t limit = getDatagramSizeLimit();
  // With a configured limit of 1200 and room for 1150 bytes, the limit is 1150: a datagram of 1180
  // bytes is refused, one of 1150 passes.
  if (data.size() > limit) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Datagram size too high (%ld). Maxium datagram size: %d", __func__,
              __LINE__, data.size(), limit);
    return false;
  }
  const std::shared_ptr<quic::MessageQueue> queue =
      engineCtx->withConnection([&](const QuicConnCtx* conn) -> std::shared_ptr<quic::MessageQueue> {
        if (!conn) {
          _stub_log(kTagTransport, kLogDebug, "%s(%d): Engine or connection not yet initialized.", "sendDatagram",
                    __LINE__);
          return nullptr;
        }
        if (data.size() < conn->minDatagramSize) {
          _stub_log(kTagTransport, kLogWarn, "%s(%d): Datagram size too low (%ld). Minimum datagram size: %u",
                    "sendDatagram", __LINE__, data.size(), static_cast<unsigned>(conn->minDatagramSize));
          return nullptr;
        }
        return conn->datagramQueue;
      });
  if (!queue) return false;
  if (!queue->forceEnqueue(std::move(data), msgId)) {
    _stub_log(kTagTransport, kLogWarn, "%s(%d): Datagram queue full. Dropping packet.", __func__, __LINE__);
    return false;
  }
  armDatagramWrite();
  wakeProcessing();
  return true;
}

// Follows the same rule as armStreamWrite: with the lock busy or already held by this thread, the
// next pass does the arming.
void QuicEngine::armDatagramWrite() {
  if (engineMutex.heldByCurrentThread() || !engineMutex.try_lock()) return;
  std::lock_guard<OwnedMutex> lock(engineMutex, std::adopt_lock);
  QuicConnCtx* conn = engineCtx->conn.get();
  if (conn && conn->conn) wantDatagramWrite(*conn);
}

void QuicEngine::wantDatagramWrite(QuicConnCtx& conn) {
  // A datagram declined for size gets a new offer once newer ones wait
  // behind it, so that it gives way to them instead of holding them up.
  if (conn.pendingDatagramDeclined && !conn.datagramQueue->isEmpty()) {
    conn.pendingDatagramDeclined = false;
    // Off and then on again, because repeating true on writing that is already on would bring no
    // new offer.
    conn.conn->wantDatagramWrite(false);
  }
  conn.conn->wantDatagramWrite(true);
}

// Closes the stream of this type, asks the layer for another and blocks until onNewStream reports
// the type or the time runs out. It takes the engine lock itself and needs the processing thread
// to make progress, so the caller must not hold that lock.
bool QuicEngine::restartStream(StreamType type) {
  const bool found = engineCtx->withConnection([&](const QuicConnCtx* conn) {
    if (!conn) {
      _stub_log(kTagTransport, kLogDebug, "[QuicEngine] Can't restart stream. Engine not initialized yet.");
      return false;
    }
    if (!findStreamByType(conn, type)) {
      _stub_log(kTagTransport, kLogError, "[QuicEngine] Can't find the stream of type %d to restart.", type);
      return false;
    }
    return true;
  });
  if (!found) return false;
  _stub_log(kTagTransport, kLogDebug, "[QuicEngine] Restarting stream of type %d per request.", type);
  {
    // Forgets any type reported earlier, such as when the streams were first opened, so that it
    // cannot end the wait below. This has to precede makeStream, or the new report could be wiped
    // out.
    std::lock_guard<std::mutex> lock(restartMutex);
    restartedStreamType = STREAM_TYPE_UNKNOWN;
  }
  {
    std::lock_guard<OwnedMutex> lock(engineMutex);
    QuicConnCtx* conn = engineCtx->conn.get();
    // Looked up again, since the connection may have ended after the check above released its
    // lock. In that case nothing is requested and the wait runs into its time-out.
    QuicStreamCtx* stream = findStreamByType(conn, type);
    if (stream && stream->stream && conn->conn) {
      stream->stream->shutdown(2);
      stream->stream->close();
      // Queued before makeStream, so that the type is there even if the layer creates the stream
      // within that call.
      conn->pendingStreamTypes.push(type);
      conn->conn->makeStream();
    }
  }
  wakeProcessing();

  std::unique_lock<std::mutex> lock(restartMutex);
  const bool done = restartCv.wait_for(lock, kStreamCreatedTimeout,
                                       [&] { return restartedStreamType == type || terminating; });
  if (!done) {
    _stub_log(kTagTransport, kLogWarn, "[QuicEngine] It took longer than 1s to restart the stream of type %d.", type);
    return false;
  }
  restartedStreamType = STREAM_TYPE_UNKNOWN;
  return true;
}

// Wakes a restartStream that waits for this type. With nobody waiting, the type is merely
// remembered until the next restart clears it.
void QuicEngine::onNewStream(uint64_t streamId, StreamType type) {
  _stub_log(kTagTransport, kLogDebug, "[QuicEngine] Created new stream id: %llu, type: %d.",
            static_cast<unsigned long long>(streamId), type);
  std::lock_guard<std::mutex> lock(restartMutex);
  restartedStreamType = type;
  restartCv.notify_all();
}

void QuicEngine::onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) {
  if (engineCtx->delegate) engineCtx->delegate->onCloseFrameReceived(isAppError, code, std::move(reason));
}

// The smaller of the configured limit and the connection's present room: with a limit of 1200,
// room for 1350 gives 1200 and room for 1100 gives 1100. Without a live connection it is the
// configured limit. The cast loses nothing, as the room is below a 32-bit value there.
uint32_t QuicEngine::getDatagramSizeLimit() const {
  return engineCtx->withConnection([this](const QuicConnCtx* conn) {
    if (!conn || !conn->conn) return datagramSizeLimit;
    const size_t room = conn->conn->maxDatagramSize();
    return room < datagramSizeLimit ? static_cast<uint32_t>(room) : datagramSizeLimit;
  });
}

// Fill level of the mode's main send queue, where 1.0 stands for half full: with a capacity of
// 200, 50 entries give 0.5, 100 give 1.0 and 200 give 2.0. Without that stream the result is 1.0.
float QuicEngine::congestionRatio() const {
  const StreamType mainType = mode == Mode::Server ? STREAM_TYPE_VIDEO : STREAM_TYPE_UPSTREAM;
  const std::shared_ptr<quic::MessageQueue> queue =
      engineCtx->withConnection([&](const QuicConnCtx* conn) -> std::shared_ptr<quic::MessageQueue> {
        const QuicStreamCtx* stream = findStreamByType(conn, mainType);
        return stream ? stream->sendQueue : nullptr;
      });
  if (!queue) return 1.0f;
  const uint32_t size = queue->getSize();
  const uint32_t capacity = queue->getCapacity();
  const float ratio = static_cast<float>(size) / (static_cast<float>(capacity) * 0.5f);
  if (ratio <= 1.0f) return ratio;

  const SteadyClock::rep now = SteadyClock::now().time_since_epoch().count();
  SteadyClock::rep last = lastCongestionLog.load();
  // The first congested reading only starts the clock; a warning takes another one more than a
  // second later. The separate branch also keeps the sentinel, the smallest tick value, out of the
  // subtraction below, which would overflow.
  if (last == kNeverLogged) {
    lastCongestionLog.compare_exchange_strong(last, now);
    return ratio;
  }
  // One reader wins the exchange, so two threads never both warn.
  if (SteadyClock::duration(now - last) > 1s && lastCongestionLog.compare_exchange_strong(last, now)) {
    _stub_log(kTagTransport, kLogWarn, "Congestion detected. (queue size=%u capacity=%u)", size, capacity);
  }
  return ratio;
}

// Losses since the previous call, by whichever caller: totals of 10 and then 14 give 4 the second
// time. A total not above the previous one gives 0, which keeps the unsigned difference from
// wrapping around.
uint64_t QuicEngine::packetsLost() const {
  uint64_t total = 0;
  uint64_t previous = 0;
  // Read and exchanged under one lock: callers racing each other would
  // otherwise put an older total back and report its successor's losses
  // again.
  const bool connected = engineCtx->withConnection([&](const QuicConnCtx* conn) {
    if (!conn || !conn->conn) return false;
    total = conn->conn->lostPackets();
    previous = prev_lost_packets.exchange(total);
    return true;
  });
  if (!connected || total <= previous) return 0;
  const uint64_t lost = total - previous;
  _stub_log(kTagTransport, kLogTrace, "Lost %ld packets, %ld total", static_cast<long>(lost), static_cast<long>(total));
  return lost;
}

// Zero stands for no live connection.
uint64_t QuicEngine::congestionWindow() const {
  return engineCtx->withConnection(
      [](const QuicConnCtx* conn) -> uint64_t { return conn && conn->conn ? conn->conn->congestionWindow() : 0; });
}

}  // namespace velto::remote
