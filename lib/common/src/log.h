// The library's diagnostic channel: one line per call to standard error,
// optionally mirrored to an application-installed sink.
#pragma once

#include <stdarg.h>

#include "export.h"

extern "C" {

// Receives every line that passes the threshold. `file` is always null and
// `line` always 0; `func` carries the caller's tag. `args` is a private copy
// that the sink may consume; `data` is what was given to log_set_sink.
typedef void (*log_sink_func_t)(const char* file, int line, const char* func,
                                int level, const char* format, va_list args,
                                void* data);

// Writes "<level word>[<tag>] <message>\n" to standard error when `level`
// passes the threshold read once from VELTOREMOTE_LOG (default info).
VELTO_REMOTE_EXPORT void _stub_log(const char* tag, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Installs `func` with `data` as the sink; a null `func` removes it. Safe to
// call while other threads log: a line always sees a function with its data.
VELTO_REMOTE_EXPORT void log_set_sink(log_sink_func_t func, void* data);

}  // extern "C"

namespace velto::remote {

enum LogLevel : int {
  kLogTrace = 0,
  kLogDebug = 1,
  kLogInfo = 2,
  kLogWarn = 3,
  kLogError = 4,
};

inline constexpr char kTagFacade[] = "VeltoRemote";
inline constexpr char kTagTransport[] = "VeltoRemoteTransport";
inline constexpr char kTagMetrics[] = "VeltoRemoteMetrics";
inline constexpr char kTagVideo[] = "VeltoRemoteVideo";
inline constexpr char kTagAudio[] = "VeltoRemoteAudio";

}  // namespace velto::remote
