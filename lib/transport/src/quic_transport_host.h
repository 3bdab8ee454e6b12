// The host's end of the connection over one server-mode QUIC engine: picks
// the stream by content, reports the transport's metrics events and hands
// every received upstream message to the application's delegate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "host_metrics.h"
#include "quic/quic_engine_factory.h"
#include "quic/quic_engine_ifc.h"
#include "quic_transport_base.h"
#include "transport_host.h"
#include "type_safe_id.h"
#include "velto_remote.pb.h"

namespace velto::test {
class QuicTransportHostPeer;
}

namespace velto::remote {

// STREAM_TYPE_VIDEO for a message with video, STREAM_TYPE_DOWNSTREAM for
// everything else (audio, metrics records, an empty message).
StreamType getStreamType(const DownstreamMessage& message);

class QuicTransportHost : public TransportHost, private QuicTransportBase, public QuicEngineIfc::Delegate {
 public:
  // One message handed to the engine and not yet reported sent.
  struct MessageMetadata {
    std::optional<RenderedFrameId> frameId;  // 0 for a message without video
    bool isVideo = false;
    bool hasHostFrameMetrics = false;
  };

  // Far above what can be in flight at once (8 queued and one being written
  // per stream, 8 datagrams and one pending); only messages that the engine
  // never reports sent (datagrams dropped from a full queue) ever reach it.
  static constexpr size_t kMaxPendingMessages = 1024;

  QuicTransportHost(std::unique_ptr<QuicEngineFactory>&& engineFactory, std::weak_ptr<HostMetrics> metrics);
  // Disconnects and stops the engine before any other member goes. From
  // inside a delegate callback it cannot wait for the engine's threads: it
  // says so, closes the connection and leaves the engine to end once the
  // callback has returned. Inside onConnected, or while its own stop() runs,
  // neither can be done safely: it ends the process with an error line.
  ~QuicTransportHost() override;

  QuicTransportHost(const QuicTransportHost&) = delete;
  QuicTransportHost& operator=(const QuicTransportHost&) = delete;

  // Keeps the delegate weakly: the application keeps it alive itself.
  bool start(const std::string& listenAddress, std::shared_ptr<TransportHost::Delegate> delegate) override;
  // True once stopped. A sender waiting for queue room fails at once; calls
  // still running on other threads keep the stopped engine until they
  // return. From inside a delegate callback, whose thread stopping would
  // wait for, it stops nothing and returns false, with an error line.
  bool stop() override;
  bool send(std::unique_ptr<DownstreamMessage> message) override;
  bool sendUnreliably(std::unique_ptr<DownstreamMessage> message) override;
  bool hasUnreliableSupport() const override;
  float congestionRatio() const override;
  uint64_t congestionWindow() const override;
  bool isClientConnected() const override;
  uint32_t getMaxUnreliableMsgSize() const override;

  // The engine's callbacks.
  void onConnected() override;
  void onMessage(uint32_t streamId, void* data, size_t length) override;
  void onMessageSent(uint32_t messageId) override;
  void onDatagram(void* data, size_t length) override;
  void onDisconnected(bool certificateVerificationFailed) override;
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override;
  void onStreamClosed(uint32_t streamId) override;

 private:
  friend class velto::test::QuicTransportHostPeer;

  // Counts a send between the engine taking its message and the entry being
  // recorded, so that a report arriving in that window is kept for it.
  class SendInFlight;

  std::shared_ptr<QuicEngineIfc> currentEngine() const;
  void reportSentStart(const DownstreamMessage& message);
  // Refuses an empty message with its log line; otherwise reports
  // VideoSentStart and frames the message.
  bool frameOf(const DownstreamMessage* message, const char* caller, std::string& frame);
  // Records the accepted message's entry or, if the engine already reported
  // it sent, reports it now.
  void recordSent(uint32_t messageId, const MessageMetadata& entry, QuicEngineIfc& engine);
  void reportSentEnd(const MessageMetadata& entry, QuicEngineIfc& engine);
  void insertPendingLocked(uint32_t messageId, const MessageMetadata& entry);
  void deliver(const UpstreamMessage& message, TransportHost::Delegate& target);

  std::weak_ptr<TransportHost::Delegate> delegate;
  // Shared with the calls that use it on other threads, so that stop never
  // releases an engine under a sender that waits in it.
  std::shared_ptr<QuicEngineIfc> engine;
  // Guards the `engine` pointer (not the engine); held only to copy or swap it.
  mutable std::mutex engineMutex;
  std::weak_ptr<HostMetrics> metrics;
  // Guards pendingMessages, sentBeforeRecorded and sendsInFlight; held for
  // one lookup or change, never across an engine call or a report.
  std::mutex pendingMessagesMutex;
  std::unordered_map<uint32_t, MessageMetadata> pendingMessages;
  // Ids reported sent while their send had not recorded them yet.
  std::unordered_set<uint32_t> sentBeforeRecorded;
  uint32_t sendsInFlight = 0;
  std::unique_ptr<QuicEngineFactory> engineFactory;
  std::atomic<bool> clientConnected{false};
  // The thread inside stop(), during which the application hears
  // onDisconnected; none outside it.
  std::atomic<std::thread::id> stoppingThread{};
};

}  // namespace velto::remote
