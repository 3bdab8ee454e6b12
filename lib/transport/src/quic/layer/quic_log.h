// Forwarding of the layer's diagnostic lines. Process-wide, like the
// logger of a library: one function receives the lines of every endpoint.
#pragma once

#include <cstddef>

namespace velto::remote::quic {

// Levels from the most to the least severe. A line is forwarded when its
// level is at or above (numerically at most) the current level.
enum class QuicLogLevel {
  kEmerg = 0,
  kAlert,
  kCrit,
  kError,
  kWarn,
  kNotice,
  kInfo,
  kDebug,  // adds the protocol engine's own per-packet trace
};

// Receives one line at a time: `buf` is terminated ("HH:MM:SS.uuuuuu
// [LEVEL] text", no trailing newline), `len` its length without the
// terminator. `ctx` is the value given to quicLoggerInit. The return value
// is ignored.
using QuicLogFunc = int (*)(void* ctx, const char* buf, size_t len);

// Installs `func` (null removes it). Until a level is set, only kError and
// more severe lines are forwarded. Safe against concurrent logging, but
// meant to be called before endpoints run.
void quicLoggerInit(QuicLogFunc func, void* ctx);

// Sets the level by name: "emerg", "alert", "crit", "error", "warn",
// "notice", "info" or "debug", case ignored. Returns 0, or -1 for an
// unknown name (the level stays unchanged).
int quicSetLogLevel(const char* name);

}  // namespace velto::remote::quic
