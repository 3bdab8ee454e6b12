// The QUIC engine: owns one QUIC endpoint of the project's layer, its UDP
// socket, its TLS data and the context of its one connection, and drives
// them from a processing thread of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quic/layer/quic_callbacks.h"
#include "quic/owned_mutex.h"
#include "quic/quic_ctx.h"
#include "quic/quic_engine_ifc.h"
#include "quic/quic_socket.h"
#include "quic/ssl_context_builder.h"

namespace velto::remote {

namespace quic {
class QuicEndpoint;
}

class QuicEngine : private QuicSocketIfc::Delegate, public QuicEngineIfc {
 public:
  static constexpr uint32_t kDefaultDatagramLimitBytes = 1200;

  // The state shared with the QUIC callbacks and the connection's task.
  struct EngineCtx {
    std::unique_ptr<QuicSocketIfc> socket;
    std::unique_ptr<QuicConnCtx> conn;
    std::unique_ptr<SslContextExData> sslCtx;
    QuicEngineIfc::Delegate* delegate = nullptr;
    bool blockingStreamQueues = false;
    // The thread of the connection's task while it runs onConnected; at
    // most one task runs at a time.
    std::atomic<std::thread::id> connectedTaskThread{};
    // The second of the two locks that guard `conn` and its stream
    // contexts: whoever adds, removes or retypes a context holds the engine
    // lock and takes this one for the change alone; nothing else is ever
    // done while holding it. Readers go through withConnection.
    std::mutex connStateMutex;

    // Runs `look` on the current connection context (null without one) and
    // returns its result, for a thread that need not hold the engine lock
    // (senders, getters, and callbacks, which hold it): the context and its
    // streams stay whole for the call. `look` only reads and copies out (a
    // shared queue, the layer connection's atomic getters); it keeps no
    // pointer, takes no other lock and calls nothing of the engine.
    template <typename Look>
    auto withConnection(Look&& look) -> decltype(look(static_cast<const QuicConnCtx*>(nullptr))) {
      std::lock_guard<std::mutex> lock(connStateMutex);
      return look(static_cast<const QuicConnCtx*>(conn.get()));
    }
  };

  QuicEngine(QuicEngineIfc::Mode mode, std::string address, QuicEngineIfc::Delegate* delegate,
             std::unique_ptr<SslContextExData>&& sslCtx, uint32_t datagramSizeLimit = kDefaultDatagramLimitBytes,
             bool blockingStreamQueues = false);
  ~QuicEngine() override;

  QuicEngine(const QuicEngine&) = delete;
  QuicEngine& operator=(const QuicEngine&) = delete;

  bool start() override;
  void stop() override;
  bool connect() override;
  void disconnect() override;
  bool send(std::string&& data, StreamType type, uint32_t& msgId) override;
  bool sendDatagram(std::string&& data, uint32_t& msgId) override;
  bool restartStream(StreamType type) override;
  uint32_t getDatagramSizeLimit() const override;
  float congestionRatio() const override;
  uint64_t packetsLost() const override;
  uint64_t congestionWindow() const override;
  void closeConnection(uint64_t code, const std::string& reason) override;
  bool insideCallback() const override;
  void stopAfterCallback(std::shared_ptr<QuicEngineIfc> self) override;
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override;
  void onNewStream(uint64_t streamId, StreamType type) override;

  QuicEngineIfc::Mode getMode() const { return mode; }
  std::shared_ptr<EngineCtx> getEngineCtx() const { return engineCtx; }

  // Ends the current connection and reports it to the delegate. The caller
  // holds the engine lock.
  void dropConnection();

 private:
  using SteadyClock = std::chrono::steady_clock;

  void onPacket(void* data, size_t length, sockaddr_storage* local, sockaddr_storage* peer, int ecn) override;

  void processingLoop();
  void checkStreamHasAnythingToWrite();
  void terminate();
  // Termination once the processing thread has ended its loop: the last
  // close, the socket, the endpoint and the TLS data. `coolDown`: the
  // connections were not told to close yet.
  void finishTermination(bool coolDown);
  // Cuts the processing thread's wait short; never lost, even when the
  // thread is in the middle of a pass.
  void wakeProcessing();
  // Arms the write of the stream that owns `queue` if the engine lock is
  // free and not already held by this thread.
  void armStreamWrite(const std::shared_ptr<quic::MessageQueue>& queue);
  void armDatagramWrite();
  // Switches datagram writing on for `conn`; engine lock held.
  void wantDatagramWrite(QuicConnCtx& conn);

  std::shared_ptr<EngineCtx> engineCtx;
  const QuicEngineIfc::Mode mode;
  const std::string address;
  std::unique_ptr<quic::QuicEndpoint> lsquicEngine;
  // The engine lock: guards the endpoint and everything the QUIC layer
  // touches.
  OwnedMutex engineMutex;
  std::unique_ptr<quic::QuicCallbacks> streamIf;
  std::atomic<bool> terminating{false};
  // The owner's reference, handed over by stopAfterCallback: the processing
  // thread ends the engine and releases it. Under the engine lock.
  std::shared_ptr<QuicEngineIfc> selfAfterCallback;
  std::thread processingThread;
  // Wakes the processing thread; `wakeRequested` under `wakeMutex` makes a
  // wake-up that arrives during a pass count for the next wait.
  std::condition_variable processingCv;
  std::mutex wakeMutex;
  bool wakeRequested = false;
  std::mutex restartMutex;
  StreamType restartedStreamType = STREAM_TYPE_UNKNOWN;
  std::condition_variable restartCv;
  // The most that getDatagramSizeLimit reports, whatever room a connection offers.
  const uint32_t datagramSizeLimit;
  mutable std::atomic<uint64_t> prev_lost_packets{0};
  // Steady-clock ticks of the last congestion warning; kNeverLogged until
  // the first congested reading.
  static constexpr SteadyClock::rep kNeverLogged = std::numeric_limits<SteadyClock::rep>::min();
  mutable std::atomic<SteadyClock::rep> lastCongestionLog{kNeverLogged};
};

}  // namespace velto::remote
