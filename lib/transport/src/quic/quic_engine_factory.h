// Builds the TLS context of each new engine and the engine around it.
#pragma once

#include <memory>
#include <string>

#include "quic/quic_engine_ifc.h"

namespace velto::remote {

class SslContextBuilder;

class QuicEngineFactory {
 public:
  explicit QuicEngineFactory(std::shared_ptr<SslContextBuilder>&& builder);
  // Virtual so that a test can hand a transport engines of its own.
  virtual ~QuicEngineFactory() = default;

  // A client engine with non-blocking stream queues; not started. Empty
  // when the TLS context cannot be built.
  virtual std::unique_ptr<QuicEngineIfc> createClientEngine(const std::string& address,
                                                            QuicEngineIfc::Delegate* delegate);
  // A server engine whose stream queues block the sender when full, unless
  // VX_STREAM_QUEUE_DROP_WHEN_FULL is "1"; not started.
  virtual std::unique_ptr<QuicEngineIfc> createServerEngine(const std::string& address,
                                                            QuicEngineIfc::Delegate* delegate);

 private:
  std::unique_ptr<QuicEngineIfc> create(QuicEngineIfc::Mode mode, const std::string& address,
                                        QuicEngineIfc::Delegate* delegate, bool blockingStreamQueues);

  std::shared_ptr<SslContextBuilder> sslContextBuilder;
};

}  // namespace velto::remote
