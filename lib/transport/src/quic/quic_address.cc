#include "quic/quic_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>

namespace velto::remote {

namespace {
constexpr long kMaxPort = 65535;
}  // namespace

bool parseServerAddress(const std::string& address, std::string& host, int& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;

  const char* portText = address.c_str() + colon + 1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(portText, &end, 10);
  if (end == portText || end != address.c_str() + address.size() || errno == ERANGE || value < 0 || value > kMaxPort) return false;

  if (!address.empty() && address.front() == '[' && colon > 0 && address[colon - 1] == ']') {
    host = address.substr(1, colon - 2);
  } else {
    host = address.substr(0, colon);
  }
  port = static_cast<int>(value);
  return true;
}

std::string sockaddr_to_str(const sockaddr* address) {
  // Zero-filled, so a failed conversion yields an empty host.
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  // Any family other than AF_INET is read as IPv6, so callers must pass one of the two.
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

}  // namespace velto::remote
