// Address texts of the QUIC engine: "IP:PORT" or "[IP]:PORT" in, and the
// printable form of a socket address out.
#pragma once

#include <sys/socket.h>

#include <string>

namespace velto::remote {

// Splits `address` at its last ':' into a host (without the brackets of
// "[IP]") and a port, read as a decimal number the way std::stoi reads it
// (leading white space and a sign accepted). False when there is no ':', or
// the port text is not a number from 0 to 65535 with nothing after its
// digits: getaddrinfo would wrap a larger one into another port.
bool parseServerAddress(const std::string& address, std::string& host, int& port);

// "IP:PORT"; IPv6 addresses without brackets.
std::string sockaddr_to_str(const sockaddr* address);

}  // namespace velto::remote
