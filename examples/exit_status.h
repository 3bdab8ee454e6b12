// The example programs' exit statuses, which scripts/run.sh and the README
// rely on.
#pragma once

namespace velto::examples {

enum ExitStatus : int {
  kExitStreamed = 0,     // frames went through (the host sent some, the client stored some); or --help
  kExitFailed = 1,       // it ran, but no frame went through, or a component did not start
  kExitUsage = 2,        // an option is unknown, missing or malformed
  kExitAddress = 3,      // the transport refused the address to listen on or connect to
  kExitTlsFile = 4,      // a certificate, key or CA file is missing, unreadable or does not parse
  kExitRefused = 5,      // client: the host refused each attempt, or its certificate did not pass verification
};

}  // namespace velto::examples
