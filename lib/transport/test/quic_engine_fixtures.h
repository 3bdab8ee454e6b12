// Fixtures of the engine tests and benchmarks: a delegate that records what
// an engine reports, a gate that holds an engine thread inside a callback,
// and the certificates and TLS builders of one run.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filesystem_pkey_provider.h"
#include "quic/quic_engine.h"
#include "quic/ssl_context_builder.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"

namespace velto::test {

using remote::QuicEngine;
using remote::QuicEngineIfc;
using remote::SslContextBuilder;
using remote::StreamType;

// Generous guard against a hang; never used to order events.
inline constexpr std::chrono::seconds kHangGuard{20};

// Holds a callback thread inside the delegate until the test lets it go.
class Gate {
 public:
  void arm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
  }
  // Called by the callback: blocks once the gate is armed.
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!armed || opened) return;
    held = true;
    cv.notify_all();
    cv.wait(lock, [this] { return opened; });
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kHangGuard, [this] { return held; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    cv.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  bool armed = false;
  bool held = false;
  bool opened = false;
};

struct CloseFrame {
  bool isAppError;
  uint64_t code;
  std::string reason;
};

class RecordingDelegate : public QuicEngineIfc::Delegate {
 public:
  struct Events {
    int connected = 0;
    std::map<uint32_t, std::string> received;  // by stream id, concatenated
    std::vector<uint32_t> sent;
    std::vector<std::string> datagrams;
    std::vector<bool> disconnects;
    std::vector<CloseFrame> closeFrames;
  };

  void onConnected() override { record([](Events& e) { ++e.connected; }); }
  void onMessage(uint32_t streamId, void* data, size_t length) override {
    std::function<void(const std::string&)> hook;
    record([&](Events& e) {
      e.received[streamId].append(static_cast<const char*>(data), length);
      hook = messageHook;
    });
    if (hook) hook(std::string(static_cast<const char*>(data), length));
    messageGate.pass();
  }
  // Runs inside onMessage, on the engine's thread with its lock held.
  void setMessageHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex);
    messageHook = std::move(hook);
  }
  void onMessageSent(uint32_t msgId) override {
    record([&](Events& e) { e.sent.push_back(msgId); });
    sentGate.pass();
  }
  void onDatagram(void* data, size_t length) override {
    record([&](Events& e) { e.datagrams.emplace_back(static_cast<const char*>(data), length); });
  }
  void onDisconnected(bool certificateVerificationFailed) override {
    record([&](Events& e) { e.disconnects.push_back(certificateVerificationFailed); });
  }
  void onCloseFrameReceived(bool isAppError, uint64_t code, std::string&& reason) override {
    record([&](Events& e) { e.closeFrames.push_back({isAppError, code, std::move(reason)}); });
  }

  // Waits until `pred` holds for the events seen so far.
  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, kHangGuard, [&] { return pred(events); });
  }
  Events snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  Gate messageGate;  // holds the thread in onMessage
  Gate sentGate;     // holds the thread in onMessageSent

 private:
  template <typename F>
  void record(F change) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      change(events);
    }
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  Events events;
  std::function<void(const std::string&)> messageHook;
};

inline bool contains(const std::vector<uint32_t>& ids, uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

inline uint16_t portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// The send queue of the first stream of `type`, or null.
inline std::shared_ptr<remote::quic::MessageQueue> queueOf(QuicEngine& engine, StreamType type) {
  auto ctx = engine.getEngineCtx();
  std::lock_guard<std::mutex> lock(ctx->connStateMutex);
  remote::QuicStreamCtx* stream = remote::findStreamByType(ctx->conn.get(), type);
  return stream ? stream->sendQueue : nullptr;
}

// Polls a condition that no callback announces; a hang guard only.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Certificates and TLS builders of one test.
class Tls {
 public:
  Tls() {
    const auto files = pki.issueLeaf(std::string("localhost")).writeFiles(dir.path().string(), "server");
    certPath = files.certPath;
    keyPath = files.keyPath;
    trustDir = pki.writeTrustDirectory((dir.path() / "ca").string());
    otherTrustDir = TestPki("Other Root", "Other Intermediate").writeTrustDirectory((dir.path() / "other").string());
  }

  std::shared_ptr<SslContextBuilder> serverBuilder() const {
    auto builder = std::make_shared<SslContextBuilder>();
    builder->setCertLocation(certPath).setPrivateKeyLocation(keyPath).setPKeyProvider(provider);
    return builder;
  }
  // A client that verifies the server against `trust`.
  std::shared_ptr<SslContextBuilder> clientBuilder(const std::string& trust) const {
    auto builder = std::make_shared<SslContextBuilder>();
    builder->setVerifyCert(true).setVerifyLocation(trust).setPKeyProvider(provider);
    return builder;
  }

  // Contexts keep only the provider's raw pointer: it lives as long as the
  // certificates, longer than any engine of the test.
  std::shared_ptr<remote::PKeyProvider> provider = std::make_shared<remote::FilesystemPKeyProvider>();
  ScopedTmpDir dir;
  TestPki pki;
  std::string certPath;
  std::string keyPath;
  std::string trustDir;
  std::string otherTrustDir;
};

}  // namespace velto::test
