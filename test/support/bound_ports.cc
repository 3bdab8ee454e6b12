#include "bound_ports.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>

namespace velto::test {

namespace {

// Inodes of the process's sockets, from the links in /proc/self/fd
// ("socket:[<inode>]"). Only the links are read: no descriptor is touched,
// so descriptors that other threads close meanwhile are no concern.
std::unordered_set<std::string> socketInodes() {
  std::unordered_set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    char target[64];
    const ssize_t length = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string link(target, static_cast<size_t>(length));
    constexpr char kPrefix[] = "socket:[";
    if (link.rfind(kPrefix, 0) != 0 || link.back() != ']') continue;
    inodes.insert(link.substr(sizeof kPrefix - 1, link.size() - sizeof kPrefix));
  }
  return inodes;
}

// Adds the local ports of the table's sockets whose inode is in `inodes`.
// Each line after the header: slot, local "ADDRESS:PORT" (hexadecimal),
// remote, state, queues, timer, retransmits, uid, timeout, inode, ...
void addPorts(const char* table, const std::unordered_set<std::string>& inodes, std::set<uint16_t>& ports) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos || !inodes.count(inode)) continue;
    ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
}

}  // namespace

std::set<uint16_t> boundUdpPorts() {
  const std::unordered_set<std::string> inodes = socketInodes();
  std::set<uint16_t> ports;
  addPorts("/proc/self/net/udp", inodes, ports);
  addPorts("/proc/self/net/udp6", inodes, ports);
  ports.erase(0);
  return ports;
}

uint16_t newUdpPort(const std::set<uint16_t>& before) {
  uint16_t found = 0;
  for (const uint16_t port : boundUdpPorts()) {
    if (before.count(port)) continue;
    if (found) return 0;
    found = port;
  }
  return found;
}

}  // namespace velto::test
