// The local ports of this process's UDP sockets, read from /proc,
// so that a test can learn the port that the kernel chose for a listener
// that it reaches only through an interface without an address getter.
//
//   const std::set<uint16_t> before = velto::test::boundUdpPorts();
//   host->start("127.0.0.1:0", delegate);
//   const uint16_t port = velto::test::newUdpPort(before);
#pragma once

#include <cstdint>
#include <set>

namespace velto::test {

// Ports of the process's bound UDP sockets, IPv4 and IPv6.
std::set<uint16_t> boundUdpPorts();

// The one port bound now that is not in `before`; 0 when there is not
// exactly one.
uint16_t newUdpPort(const std::set<uint16_t>& before);

}  // namespace velto::test
