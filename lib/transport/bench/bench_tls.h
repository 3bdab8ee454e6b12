// The TLS contexts of the loopback figures: every stack, the layer alone
// included, runs with the contexts that the engine factory builds.
#pragma once

#include <memory>

#include "filesystem_pkey_provider.h"
#include "loopback_sides.h"
#include "quic/ssl_context_builder.h"

namespace velto::bench {

// Contexts keep the key provider's raw pointer: it lives for the process.
inline std::shared_ptr<remote::PKeyProvider> keyProvider() {
  static const auto provider = std::make_shared<remote::FilesystemPKeyProvider>();
  return provider;
}

inline std::shared_ptr<remote::SslContextBuilder> serverBuilder(const Certs& certs) {
  auto builder = std::make_shared<remote::SslContextBuilder>();
  builder->setCertLocation(certs.certPath).setPrivateKeyLocation(certs.keyPath).setPKeyProvider(keyProvider());
  return builder;
}

inline std::shared_ptr<remote::SslContextBuilder> clientBuilder(const Certs& certs) {
  auto builder = std::make_shared<remote::SslContextBuilder>();
  builder->setVerifyCert(true).setVerifyLocation(certs.trustDir).setPKeyProvider(keyProvider());
  return builder;
}

}  // namespace velto::bench
