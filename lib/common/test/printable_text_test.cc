#include "printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::remote {
namespace {

TEST(PrintableText, EscapesWhatCouldEndOrForgeALineAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"Server connection in use", "Server connection in use"},
      {"bye\n[E] forged line", "bye\\x0a[E] forged line"},
      {"a\rb\tc", "a\\x0db\\x09c"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      // A backslash of the peer's cannot pass for an escape of ours.
      {"\\x0a", "\\x5cx0a"},
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
  };
  for (const Case& c : cases) EXPECT_EQ(printableText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velto::remote
