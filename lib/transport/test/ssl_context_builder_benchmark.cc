/*
 * Measures how long it takes to build a TLS context from certificate and key files, and how long a
 * mutual handshake between two such contexts takes. Both benchmarks get their builders from a
 * shared helper that owns a temporary directory and a new PKI. Certificates are issued and written
 * before the timed loop, so that work is not measured.
 */
#include <benchmark/benchmark.h>

#include "filesystem_pkey_provider.h"
#include "quic/ssl_context_builder.h"
#include "scoped_tmp_dir.h"
#include "test_certificates.h"
#include "tls_handshake.h"

namespace velto::remote {
namespace {

struct Peers {
  test::ScopedTmpDir dir;
  test::TestPki pki;
  // Members are initialised in the order they are declared, and this one needs both `dir` and
  // `pki`, so it must stay below them.
  std::string caDir = pki.writeTrustDirectory((dir.path() / "ca").string());
  std::shared_ptr<PKeyProvider> provider = std::make_shared<FilesystemPKeyProvider>();

  SslContextBuilder builder(const std::string& name, const std::string& commonName) {
    const auto files = pki.issueLeaf(commonName).writeFiles(dir.path().string(), name);
    SslContextBuilder b;
    b.setVerifyCert(true)
        .setCertLocation(files.certPath)
        .setPrivateKeyLocation(files.keyPath)
        .setVerifyLocation(caDir)
        .setPKeyProvider(provider);
    return b;
  }
};

// What an engine pays at creation: reading certificate and key, a new
// context with the default verification paths loaded.
void BM_SslContextBuild(benchmark::State& state) {
  Peers peers;
  SslContextBuilder builder = peers.builder("server", "server");
  for (auto _ : state) benchmark::DoNotOptimize(builder.build());
}
BENCHMARK(BM_SslContextBuild)->Unit(benchmark::kMicrosecond);

// A full TLS 1.3 handshake with both certificates verified and the UUID test.
void BM_TlsMutualHandshake(benchmark::State& state) {
  Peers peers;
  SslContextBuilder serverBuilder = peers.builder("server", "server");
  // Must accept the UUID in the client's common name below, or the handshake fails and the
  // benchmark is skipped.
  serverBuilder.setVerifyUuidCb([](const std::string& uuid) { return uuid == "0a1b-22"; });
  SslContextBuilder clientBuilder = peers.builder("client", "device;UUID=0a1b-22;");
  auto server = serverBuilder.build();
  auto client = clientBuilder.build();
  if (!server || !client) return state.SkipWithError("build");
  for (auto _ : state) {
    if (!test::runHandshake(client->context, server->context).ok()) return state.SkipWithError("handshake");
  }
}
BENCHMARK(BM_TlsMutualHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::remote
