// The local ports of this process's UDP sockets, so that a test can learn
// the port that the kernel chose for a listener that it reaches only
// through an interface without an address getter.
//
//   const velto::test::UdpSockets before = velto::test::boundUdpSockets();
//   host->start("127.0.0.1:0", delegate);
//   const uint16_t port = velto::test::newUdpPort(before);
#pragma once

#include <cstdint>
#include <map>
#include <set>

namespace velto::test {

// The process's bound UDP sockets, IPv4 and IPv6: socket inode to local
// port. A socket is told by its inode, so one that the kernel gives the
// port of a socket closed meanwhile still counts as new.
using UdpSockets = std::map<uint64_t, uint16_t>;
UdpSockets boundUdpSockets();

// Ports of the process's bound UDP sockets.
std::set<uint16_t> boundUdpPorts();

// The port of the one socket bound now that is not in `before`; 0 when
// there is not exactly one.
uint16_t newUdpPort(const UdpSockets& before);

}  // namespace velto::test
