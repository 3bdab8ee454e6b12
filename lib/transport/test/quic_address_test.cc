/*
 * Checks address text in both directions: a table of strings goes through parseServerAddress, and
 * filled socket addresses go through sockaddr_to_str. The two tests share no state, and nothing
 * here opens a socket or resolves a name.
 */
#include "quic/quic_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace velto::remote {
namespace {

struct AddressCase {
  const char* address;
  bool ok;
  // Compared only when ok is true; refused rows just fill host and port with "" and 0.
  const char* host;
  int port;
};

class ParseServerAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseServerAddress, SplitsHostAndPort) {
  const AddressCase& c = GetParam();
  // No row expects these start values, so a successful parse that leaves an output unset fails
  // below.
  std::string host = "untouched";
  int port = -12345;
  ASSERT_EQ(parseServerAddress(c.address, host, port), c.ok) << c.address;
  if (!c.ok) return;
  EXPECT_EQ(host, c.host);
  EXPECT_EQ(port, c.port);
}

// The last colon splits: "::1:4433" gives "::1" and 4433. Brackets are stripped, a zone such as
// %lo stays, and the host may be empty. The last two rows lie just outside the 32-bit int range.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseServerAddress,
    ::testing::Values(AddressCase{"192.0.2.1:4433", true, "192.0.2.1", 4433},
                      AddressCase{"[::1]:4433", true, "::1", 4433},
                      AddressCase{"::1:4433", true, "::1", 4433},
                      AddressCase{"[fe80::1%lo]:1", true, "fe80::1%lo", 1},
                      AddressCase{"localhost:80", true, "localhost", 80},
                      AddressCase{"192.0.2.1: +12", true, "192.0.2.1", 12},
                      AddressCase{"192.0.2.1:65535", true, "192.0.2.1", 65535},
                      AddressCase{":0", true, "", 0},
                      // getaddrinfo would take a prefix or wrap the number
                      // into another port.
                      AddressCase{"192.0.2.1: +12x", false, "", 0},
                      AddressCase{"127.0.0.1:4433x", false, "", 0},
                      AddressCase{"[::1]:4433 ", false, "", 0},
                      AddressCase{"192.0.2.1:-5", false, "", 0},
                      AddressCase{"192.0.2.1:65536", false, "", 0},
                      AddressCase{"192.0.2.1:70000", false, "", 0},
                      AddressCase{"127.0.0.1:99999", false, "", 0},
                      AddressCase{"192.0.2.1", false, "", 0},
                      AddressCase{"192.0.2.1:", false, "", 0},
                      AddressCase{"192.0.2.1:x", false, "", 0},
                      AddressCase{"192.0.2.1:2147483648", false, "", 0},
                      AddressCase{"192.0.2.1:-2147483649", false, "", 0}));

TEST(SockaddrToStr, FormatsBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  // Network byte order: 4433 is 0x1151, which would print as 20753 on a little-endian machine if
  // not converted back.
  v4.sin_port = htons(4433);
  inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
  EXPECT_EQ(sockaddr_to_str(reinterpret_cast<sockaddr*>(&v4)), "192.0.2.1:4433");

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(65535);
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  // IPv6 output has no brackets, so the port is what follows the last colon.
  EXPECT_EQ(sockaddr_to_str(reinterpret_cast<sockaddr*>(&v6)), "2001:db8::7:65535");
}

}  // namespace
}  // namespace velto::remote
