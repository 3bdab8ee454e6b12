// The layer's own side of log forwarding (see quic_log.h).
#pragma once

#include <cstdarg>

#include "quic/layer/quic_log.h"

namespace velto::remote::quic {

// Whether a line of `level` would be forwarded now; lets callers skip
// formatting.
bool quicLogEnabled(QuicLogLevel level);

void quicLog(QuicLogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void quicLogv(QuicLogLevel level, const char* format, va_list args);

}  // namespace velto::remote::quic
