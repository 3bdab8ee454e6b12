// The client transport: drives a client-mode QUIC engine, frames and sends
// upstream messages, reassembles and parses downstream ones and hands them to
// the application on a thread of its own, and reconnects once a second after
// a lost connection.
//
// Threads: the message-processing thread (connect to disconnect) calls the
// application's onMessageReceived; the reconnect thread runs after a
// disconnection until the connection is back, reconnection is paused, or the
// server's certificate failed verification. The engine's callbacks come with
// the engine lock held (onConnected alone without it, from the connection's
// task thread), so the transport never holds a lock of its own while it calls
// the engine's connect, disconnect or stop.
//
// The application's onMessageReceived holds no lock of the transport or the
// engine: it may block, send, and call disconnect() or connect(), or destroy
// the transport. Its onConnected, onDisconnected and onCloseFrameReceived
// come from the engine's threads, which a connect or disconnect would wait
// for: they must call neither, nor destroy the transport.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "client_metrics.h"
#include "message_delivery.h"
#include "quic/quic_engine_factory.h"
#include "quic/quic_engine_ifc.h"
#include "quic_transport_base.h"
#include "transport_client.h"
#include "type_safe_id.h"
#include "velto_remote.pb.h"

namespace velto::remote {

class SslContextBuilder;

class QuicTransportClient : public TransportClient, private QuicTransportBase, public QuicEngineIfc::Delegate {
 public:
  // What onMessageSent needs of a message that the engine took.
  struct MessageMetadata {
    UpstreamMessageId messageId;
    bool hasClientFrameMetrics = false;
  };

  // Starts nothing: the engine is made by the first connect.
  QuicTransportClient(std::weak_ptr<ClientMetrics> metrics, std::shared_ptr<SslContextBuilder>&& sslContextBuilder);
  // As above, with the factory that makes the engine (a test's own).
  QuicTransportClient(std::weak_ptr<ClientMetrics> metrics, std::unique_ptr<QuicEngineFactory>&& engineFactory);
  // As disconnect(), then stops and destroys the engine; also from inside
  // onMessageReceived.
  ~QuicTransportClient() override;

  QuicTransportClient(const QuicTransportClient&) = delete;
  QuicTransportClient& operator=(const QuicTransportClient&) = delete;

  // Call only while disconnected and not reconnecting. The address counts
  // only on the call that creates the engine; later calls reconnect to it.
  bool connect(const std::string& address, std::shared_ptr<TransportClient::Delegate> delegate) override;
  // Stops reconnecting and the message-processing thread, closes the
  // connection (the delegate hears onDisconnected inside this call when the
  // transport was connected) and releases the delegate; true. No message
  // reaches the delegate once it has returned. From inside onMessageReceived
  // it does the same without waiting for the message-processing thread,
  // which ends once the callback returns (unless connect comes first, and
  // it goes on).
  bool disconnect() override;
  bool isConnected() override;
  void pauseReconnect(bool pause) override;
  bool send(const UpstreamMessage& message) override;
  bool sendUnreliably(const UpstreamMessage& message) override;
  bool hasUnreliableSupport() const override;
  bool isAttemptingConnect() const override;
  uint32_t getMaxUnreliableMsgSize() const override;

  void onConnected() override;
  void onMessage(uint32_t streamId, void* data, size_t length) override;
  void onMessageSent(uint32_t msgId) override;
  void onDatagram(void* data, size_t length) override;
  void onDisconnected(bool certificateVerificationFailed) override;
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override;
  void onStreamClosed(uint32_t streamId) override;

 private:
  friend class QuicTransportClientPeer;  // test access to pendingMessages

  // Ids that the engine handed out, in hand-over order, for one queue of the
  // engine. The engine reports a queue's messages in that order, so the
  // entries before a reported one were dropped and will never be reported.
  using SendOrder = std::deque<uint32_t>;

  void reconnectLoop();
  // Starts the reconnect loop unless reconnection is paused or a loop is
  // going; joins first a loop that has ended. `resuming` (pauseReconnect):
  // not while connected, and a going loop forgets earlier certificate
  // failures.
  void startReconnectLoop(bool resuming);
  // Joins the reconnect loop if one was started and not yet joined; never
  // from the loop itself.
  void joinReconnectLoop();
  // The engine's connect, with attemptInFlight set until the attempt is
  // reported; false when the engine began none. `reportsBefore` receives
  // the report count from before the attempt.
  bool beginAttempt(uint64_t* reportsBefore = nullptr);
  // Sets `connected`, counts the report and wakes the reconnect loop.
  void setIsConnected(bool isConnected);

  bool parseAndQueue(const uint8_t* payload, size_t size, QuicTransportBase::Clock::time_point receiveStart);
  void reportVideoReceived(const DownstreamMessage& message, QuicTransportBase::Clock::time_point receiveStart);
  // pendingMessagesMutex held.
  void rememberPending(uint32_t msgId, const UpstreamMessage& message, SendOrder& order);
  void forgetDroppedBefore(uint32_t msgId, SendOrder& order);

  std::unique_ptr<QuicEngineFactory> engineFactory;
  std::weak_ptr<TransportClient::Delegate> delegate;
  std::unique_ptr<QuicEngineIfc> engine;
  std::weak_ptr<ClientMetrics> metrics;
  std::atomic<bool> reconnectPaused{false};
  std::thread reconnectThread;  // guarded by connectedMutex
  bool connected = false;
  std::mutex connectedMutex;
  std::atomic<bool> attemptingConnect{false};
  std::condition_variable connectedCv;
  std::mutex pendingMessagesMutex;
  std::unordered_map<uint32_t, MessageMetadata> pendingMessages;
  // The received messages and the message-processing thread, shared with
  // that thread so that it outlives a transport destroyed from inside
  // onMessageReceived.
  std::shared_ptr<MessageDelivery> delivery;

  // The engine as the senders, the getters and pauseReconnect see it: set
  // once, when connect has created it, and read from any thread.
  std::atomic<QuicEngineIfc*> engineView{nullptr};
  // Whether the engine's start succeeded; a connect after a failed start
  // starts it again rather than hand it a connection attempt. Used by
  // connect only.
  bool engineStarted = false;
  // Under connectedMutex, like the fields below: a loop is going. Set by its
  // starter and cleared by the loop together with its decision to end, so
  // that a loop which has ended but is not yet joined no longer counts.
  bool reconnectRunning = false;
  // The connection-state reports so far; the reconnect loop compares them
  // with what it saw before, so it neither misses a report nor takes a
  // spurious wake-up for one.
  uint64_t connectionReports = 0;
  // Certificate failures reported so far, and those the going loop has
  // accounted for: it ends once they differ.
  uint64_t certificateFailures = 0;
  uint64_t certificateFailuresSeen = 0;
  // An attempt has begun and not yet been reported.
  bool attemptInFlight = false;
  // Under pendingMessagesMutex.
  SendOrder streamSendOrder;
  SendOrder datagramSendOrder;
};

}  // namespace velto::remote
