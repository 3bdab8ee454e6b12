/*
 * Validates endpoint settings before they are used, stopping at the first rule broken and
 * reporting its reason through fail. Limits common to both modes come first, then the ALPN rules
 * of a client.
 */
#include "quic/layer/quic_settings.h"

namespace velto::remote::quic {

namespace {

// Largest value a QUIC variable-length integer holds.
constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

// Returns false so that a check can report and leave in one statement.
bool fail(std::string* error, const char* reason) {
  if (error != nullptr) *error = reason;
  return false;
}

}  // namespace

bool checkSettings(const QuicSettings& settings, QuicMode mode, std::string* error) {
  if (settings.initMaxStreamDataBidiLocal > kMaxVarint || settings.initMaxStreamDataBidiRemote > kMaxVarint ||
      settings.initMaxData > kMaxVarint) {
    return fail(error, "flow-control credit above 2^62-1");
  }
  // A stream ID is a 62-bit number whose low two bits give the stream's type, which leaves 2^60
  // streams of each type.
  if (settings.initMaxStreamsBidi > (uint64_t{1} << 60) || settings.initMaxStreamsUni > (uint64_t{1} << 60)) {
    return fail(error, "stream limit above 2^60");
  }
  if (settings.handshakeTimeoutSec == 0) return fail(error, "handshake time-out of 0");
  if (mode == QuicMode::kClient) {
    if (settings.alpn.empty()) return fail(error, "a client must offer an ALPN protocol");
    // The wire form stores the length in one byte.
    if (settings.alpn.size() > 255) return fail(error, "ALPN protocol longer than 255 bytes");
  }
  return true;
}

}  // namespace velto::remote::quic
