/*
 * Creates engines that still have to be started: each public method settles the mode and whether a
 * full stream queue blocks its sender, and create then builds a TLS context for that engine alone
 * and passes it on.
 */
#include "quic/quic_engine_factory.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "log.h"
#include "quic/quic_engine.h"
#include "quic/ssl_context_builder.h"

namespace velto::remote {

// A null builder is accepted here and shows only later, when create returns null.
QuicEngineFactory::QuicEngineFactory(std::shared_ptr<SslContextBuilder>&& builder)
    : sslContextBuilder(std::move(builder)) {}

std::unique_ptr<QuicEngineIfc> QuicEngineFactory::createClientEngine(const std::string& address,
                                                                      QuicEngineIfc::Delegate* delegate) {
  return create(QuicEngineIfc::Mode::Client, address, delegate, false);
}

std::unique_ptr<QuicEngineIfc> QuicEngineFactory::createServerEngine(const std::string& address,
                                                                      QuicEngineIfc::Delegate* delegate) {
  const char* dropWhenFull = std::getenv("VX_STREAM_QUEUE_DROP_WHEN_FULL");
  // Only the exact value "1" turns blocking off; unset, "0" or "true" leave it on.
  const bool blocking = !(dropWhenFull && std::strcmp(dropWhenFull, "1") == 0);
  return create(QuicEngineIfc::Mode::Server, address, delegate, blocking);
}

std::unique_ptr<QuicEngineIfc> QuicEngineFactory::create(QuicEngineIfc::Mode mode, const std::string& address,
                                                         QuicEngineIfc::Delegate* delegate,
                                                         bool blockingStreamQueues) {
  // A missing builder and a failed build end alike, in a logged error and a null result that the
  // caller must check.
  std::unique_ptr<SslContextExData> sslCtx = sslContextBuilder ? sslContextBuilder->build() : nullptr;
  if (!sslCtx) {
    _stub_log(kTagTransport, kLogError, "%s(%d): Failed to create SSL context. Can't create the QUIC engine.",
              __func__, __LINE__);
    return nullptr;
  }
  return std::make_unique<QuicEngine>(mode, address, delegate, std::move(sslCtx),
                                      QuicEngine::kDefaultDatagramLimitBytes, blockingStreamQueues);
}

}  // namespace velto::remote
