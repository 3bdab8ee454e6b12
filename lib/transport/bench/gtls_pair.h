// The independent reference of the bulk figures: Debian's ngtcp2 example
// pair (gtlsserver and gtlsclient, ngtcp2 with GnuTLS) downloading the same
// number of bytes over loopback.
#pragma once

#include <cstdint>
#include <string>

#include "loopback_sides.h"

namespace velto::bench {

// Reports mb_per_s (the client's whole run, its start and handshake
// included), host_cpu_s and client_cpu_s. The client keeps none of the
// data, as our receiving side. `oneDatagramPerSend` limits the server to
// one datagram per sendmsg, as our stack sends; otherwise it uses its
// default GSO batches. `scratchDir` is the server's document root and holds
// the client's error output.
void gtlsBulk(const Certs& certs, uint64_t bytes, bool oneDatagramPerSend, const std::string& scratchDir,
              Report& out);

}  // namespace velto::bench
