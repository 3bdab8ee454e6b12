// Text from outside (a peer's close reason) made safe for one log line:
// control bytes would let it end the line and forge the next one.
#pragma once

#include <string>
#include <string_view>

namespace velto::remote {

// `text` with each control byte (below 0x20, and 0x7f) and each backslash
// written as \xHH; everything else, UTF-8 included, as it is.
std::string printableText(std::string_view text);

}  // namespace velto::remote
