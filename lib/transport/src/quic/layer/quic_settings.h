// Settings of a QUIC endpoint. The defaults are the values this system runs
// with; every field may be changed before the endpoint is created.
#pragma once

#include <cstdint>
#include <string>

namespace velto::remote::quic {

enum class QuicMode {
  kClient,  // opens connections with QuicEndpoint::connect
  kServer,  // accepts connections from the datagrams fed in
};

enum class QuicCcAlgo {
  kReno,
  kCubic,
  kBbr,
};

struct QuicSettings {
  // A connection with no packet in either direction for this long ends
  // silently (the closed callbacks still run). 0 means no idle time-out.
  uint32_t idleTimeoutSec = 8;
  // A handshake that has not completed after this long ends the connection.
  uint32_t handshakeTimeoutSec = 10;
  // The round-trip time assumed until the first sample, which sets how soon
  // a lost handshake packet goes again (three times this, then doubling).
  // ngtcp2's 333 ms leaves room for only four client Initials within the
  // idle time-out: at 30% loss both ways about one handshake in 25 failed.
  // 0 keeps ngtcp2's value.
  uint32_t initialRttMs = 100;
  QuicCcAlgo ccAlgo = QuicCcAlgo::kCubic;
  // Offer and accept DATAGRAM frames (up to kMaxDatagramFrameSize bytes).
  bool datagrams = true;
  // Spread packets over the RTT at the congestion controller's rate instead
  // of sending each burst the window allows at once. Never applied to the
  // handshake.
  bool pacePackets = false;
  // Acknowledge every second ack-eliciting packet (or after the ack delay)
  // rather than each one.
  bool delayedAcks = true;
  // Initial flow-control credit per bidirectional stream that this side
  // opened (local) or that the peer opened (remote), and for the whole
  // connection. The windows grow as the reader consumes data.
  uint64_t initMaxStreamDataBidiLocal = 6 * 1024 * 1024;
  uint64_t initMaxStreamDataBidiRemote = 6 * 1024 * 1024;
  uint64_t initMaxData = 15 * 1024 * 1024;
  // Bidirectional streams the peer may open at once; one more for each
  // that ends. The system's three typed streams and their replacements
  // need no more, and every open stream costs its receiver buffers.
  uint64_t initMaxStreamsBidi = 8;
  // Unidirectional streams the peer may open at once. The layer offers
  // bidirectional streams only: what arrives on these is discarded. An
  // HTTP/3 peer needs at least 3 to complete its setup.
  uint64_t initMaxStreamsUni = 0;
  // Offered by a client as its only application protocol (plain text, not
  // the length-prefixed wire form). A server picks the protocol through the
  // ALPN callback of its TLS context and ignores this field. A client must
  // offer one: an empty value is refused by checkSettings.
  std::string alpn = "DEDIZU";
};

// Largest DATAGRAM frame payload this endpoint accepts from its peer.
inline constexpr uint64_t kMaxDatagramFrameSize = 65535;

// Checks `settings` for `mode`. On failure returns false and, if `error` is
// not null, a one-line reason in it.
bool checkSettings(const QuicSettings& settings, QuicMode mode, std::string* error);

}  // namespace velto::remote::quic
