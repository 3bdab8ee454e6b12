// Ends an example program's run early and cleanly on SIGINT or SIGTERM: the
// main loop looks at the flag, and the program then shuts down as it does
// at the end of its duration.
#pragma once

namespace velto::examples {

void installStopRequest();
bool stopRequested();

}  // namespace velto::examples
