// Both ends of an established connection of the QUIC layer fed damaged
// copies of their own real packets. Each input first makes the client and
// the server exchange a stream chunk and a datagram, keeping every packet
// of that exchange; the input then says which packet is copied and how the
// copy is damaged:
//   byte 0: the packet (of those kept, in order sent)
//   byte 1: where the damage starts, as a share of the packet's length
//   byte 2: the copy's length: 0 keeps it, 255 appends the rest of the
//           input, any other value cuts it to that share of the length
//   rest:   bytes XORed into the copy from where the damage starts
// The damaged copy reaches the packet's receiver; afterwards the connection
// must still carry data both ways, as a damaged datagram changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "quic_test_peer.h"

namespace quic = velto::remote::quic;
using quic::test::Pipe;
using quic::test::TestPeer;

namespace {

struct Packet {
  std::vector<uint8_t> bytes;
  sockaddr_storage from;
  sockaddr_storage to;
};

class Session {
 public:
  Session() {
    pipe.add(server);
    pipe.add(client);
    pipe.dropIf = [this](uint64_t, const quic::QuicOutSpec& spec) {
      Packet p;
      const auto* base = static_cast<const uint8_t*>(spec.iov[0].iov_base);
      p.bytes.assign(base, base + spec.iov[0].iov_len);
      std::memcpy(&p.from, spec.local, sizeof(sockaddr_in));
      std::memcpy(&p.to, spec.dest, sizeof(sockaddr_in));
      if (kept.size() < 64) kept.push_back(std::move(p));
      return false;
    };
    server.onNewStream = [](quic::QuicStream* s) { s->wantRead(true); };
    server.onRead = [this](quic::QuicStream* s) {
      char buffer[2048];
      ssize_t n;
      while ((n = s->read(buffer, sizeof buffer)) > 0) {
        serverGot += static_cast<size_t>(n);
        // Answers each chunk with as many bytes.
        s->write(buffer, static_cast<size_t>(n));
      }
    };
    client.onNewStream = [this](quic::QuicStream* s) {
      stream = s;
      s->wantRead(true);
    };
    client.onRead = [this](quic::QuicStream* s) {
      char buffer[2048];
      ssize_t n;
      while ((n = s->read(buffer, sizeof buffer)) > 0) clientGot += static_cast<size_t>(n);
    };
    const sockaddr_in to = quic::test::loopback(4433);
    conn = client.connect(reinterpret_cast<const sockaddr*>(&to));
    FUZZ_CHECK(conn != nullptr, "no client connection");
    conn->makeStream();
    FUZZ_CHECK(pipe.runUntil([&] { return stream != nullptr && !server.conns().empty(); }), "no handshake");
  }

  // A stream chunk and a datagram each way; false when they did not arrive.
  bool exchange() {
    const size_t serverBefore = serverGot;
    const size_t clientBefore = clientGot;
    const size_t datagramsBefore = server.conns()[0]->datagrams.size();
    bool datagramPending = true;
    client.onDatagramWrite = [&](quic::QuicConnection* c, void* buffer, size_t size) -> ssize_t {
      if (!datagramPending || size < 8) {
        c->wantDatagramWrite(false);
        return -1;
      }
      datagramPending = false;
      std::memcpy(buffer, "datagram", 8);
      return 8;
    };
    conn->wantDatagramWrite(true);
    stream->write("0123456789abcdef", 16);
    stream->flush();
    return pipe.runUntil([&] {
      return serverGot >= serverBefore + 16 && clientGot >= clientBefore + 16 &&
             server.conns()[0]->datagrams.size() > datagramsBefore;
    });
  }

  bool alive() { return !client.conns()[0]->closed && !server.conns()[0]->closed; }

  void inject(const Packet& p) {
    TestPeer& to = reinterpret_cast<const sockaddr_in&>(p.to).sin_port == reinterpret_cast<const sockaddr_in*>(server.address())->sin_port
                       ? server
                       : client;
    to.endpoint().packetIn(p.bytes.data(), p.bytes.size(), reinterpret_cast<const sockaddr*>(&p.to),
                           reinterpret_cast<const sockaddr*>(&p.from), &to, 0);
  }

  quic::test::TestTls tls;
  TestPeer server{quic::QuicMode::kServer, tls.serverCtx.get(), 4433};
  TestPeer client{quic::QuicMode::kClient, tls.clientCtx.get(), 5000};
  Pipe pipe;
  quic::QuicConnection* conn = nullptr;
  quic::QuicStream* stream = nullptr;
  size_t serverGot = 0;
  size_t clientGot = 0;
  std::vector<Packet> kept;
};

// Kept to the end of the process, past the fixtures' own static state.
Session* session = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // One session for many inputs: a handshake per input would spend most of
  // the time in key exchange. Inputs never end it, or the check below fails.
  if (!session) session = new Session();
  session->kept.clear();
  FUZZ_CHECK(session->exchange(), "the connection carries no data before the damage");
  FUZZ_CHECK(!session->kept.empty(), "no packet kept");

  Packet copy = session->kept[data[0] % session->kept.size()];
  const size_t length = copy.bytes.size();
  const size_t start = data[1] * length / 256;
  if (data[2] == 255) {
    copy.bytes.insert(copy.bytes.end(), data + 3, data + size);
  } else if (data[2] != 0) {
    copy.bytes.resize(data[2] * length / 255);
  }
  for (size_t i = 3; i < size && start + i - 3 < copy.bytes.size(); ++i) copy.bytes[start + i - 3] ^= data[i];
  if (copy.bytes.empty()) return 0;
  session->inject(copy);

  FUZZ_CHECK(session->alive(), "a damaged copy of a real packet ended the connection");
  FUZZ_CHECK(session->exchange(), "after a damaged copy of a real packet the connection carries no data");
  FUZZ_CHECK(session->alive(), "the connection ended after a damaged copy of a real packet");
  return 0;
}
