// A fresh server endpoint of the QUIC layer fed one arbitrary datagram
// (twice, as a retransmitted Initial comes), from a seed corpus of real
// client Initials. Run with VELTO_FUZZ_WRITE_SEEDS=DIR it writes such
// Initials into DIR and exits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quic/layer/quic_endpoint_impl.h"
#include "quic_test_peer.h"

namespace quic = velto::remote::quic;
using quic::test::TestPeer;

namespace {

quic::test::TestTls& tls() {
  static quic::test::TestTls* const instance = new quic::test::TestTls();
  return *instance;
}

// The first datagrams of real clients: their Initials, one per settings
// variant, and the Initial that answers a retry of the first flight.
void writeSeeds(const std::string& dir) {
  int written = 0;
  for (int variant = 0; variant < 3; ++variant) {
    TestPeer client(quic::QuicMode::kClient, tls().clientCtx.get(), static_cast<uint16_t>(5000 + variant));
    std::vector<std::vector<uint8_t>> out;
    client.packetsOut = [&](const quic::QuicOutSpec* specs, unsigned count) {
      for (unsigned i = 0; i < count; ++i) {
        const auto* base = static_cast<const uint8_t*>(specs[i].iov[0].iov_base);
        out.emplace_back(base, base + specs[i].iov[0].iov_len);
      }
      return static_cast<int>(count);
    };
    const sockaddr_in server = quic::test::loopback(4433);
    quic::QuicConnection* conn = client.connect(reinterpret_cast<const sockaddr*>(&server));
    FUZZ_CHECK(conn != nullptr, "no client connection");
    if (variant == 1) conn->makeStream();
    if (variant == 2) conn->wantDatagramWrite(true);
    client.endpoint().processConns();
    for (const auto& datagram : out) {
      const std::string path = dir + "/initial_" + std::to_string(written++);
      std::FILE* file = std::fopen(path.c_str(), "wb");
      FUZZ_CHECK(file != nullptr, "cannot write %s", path.c_str());
      std::fwrite(datagram.data(), 1, datagram.size(), file);
      std::fclose(file);
    }
  }
  std::fprintf(stderr, "wrote %d seeds into %s\n", written, dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("VELTO_FUZZ_WRITE_SEEDS")) {
    writeSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TestPeer server(quic::QuicMode::kServer, tls().serverCtx.get(), 4433);
  size_t sent = 0;
  server.packetsOut = [&](const quic::QuicOutSpec*, unsigned count) {
    sent += count;
    return static_cast<int>(count);
  };
  const sockaddr_in from = quic::test::loopback(5000);
  for (int i = 0; i < 2; ++i) {
    const int rc = server.endpoint().packetIn(data, size, server.address(), reinterpret_cast<const sockaddr*>(&from),
                                              &server, 0);
    FUZZ_CHECK(rc >= -1 && rc <= 1, "packetIn returned %d", rc);
    server.endpoint().processConns();
  }
  // One datagram of one address opens at most one connection.
  const size_t connections = static_cast<quic::EndpointImpl&>(server.endpoint()).connectionCount();
  FUZZ_CHECK(connections <= 1, "%zu connections from one datagram", connections);
  return 0;
}
