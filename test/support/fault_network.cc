/*
 * Builds a private link between a host and a client network namespace and makes it lose, delay or
 * block UDP packets. Set-up creates the namespaces, joins them by a veth pair or, when a delay is
 * asked for, by two vde switches with wirefilter between them, then adds addresses and an empty
 * nftables chain, and succeeds once a probe has crossed. After that, setLoss(), partition() and
 * heal() change stored state, from which applyRules() rewrites the chain on both sides.
 */
#include "fault_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace velto::test {
namespace {

using namespace std::chrono_literals;

// Both ends can bear the same name because device names are per namespace, which lets configure()
// run the same commands on either side.
constexpr const char* kDevice = "fault0";
constexpr auto kSetUpGuard = 20s;

// Every UDP packet passes this chain as it enters a side, so each side's
// chain decides the loss of the direction towards it. Dropping on the way
// out instead would fail the sender's send call, which no real loss does.
constexpr const char* kBaseRules =
    "table inet velto_fault {\n"
    "  chain ingress { type filter hook prerouting priority -300; policy accept; }\n"
    "}\n";

// Polls a condition that no event announces (a helper's device appearing);
// a set-up guard only.
template <typename Pred>
bool within(std::chrono::seconds guard, Pred pred) {
  // The condition is tested before the clock, so it gets at least one try. The guard is looked at
  // between tries and does not interrupt a slow one.
  const auto deadline = std::chrono::steady_clock::now() + guard;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

sockaddr_in addressOf(const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

bool configure(const NetworkNamespace& ns, const char* ip, std::string& whyNot) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"ip", "addr", "add", std::string(ip) + "/24", "dev", kDevice},
        std::vector<std::string>{"ip", "link", "set", kDevice, "up"}}) {
    const CommandResult result = ns.exec(argv);
    if (result.exitCode != 0) {
      // Names the step by its second and third words, for example "addr add failed: " followed by
      // the command's output.
      whyNot = argv[1] + " " + argv[2] + " failed: " + result.output;
      return false;
    }
  }
  // The chain has to exist before applyRules() runs, because its script begins by flushing this
  // chain by name.
  const CommandResult rules = ns.exec({"nft", "-f", "-"}, kBaseRules);
  if (rules.exitCode != 0) {
    whyNot = "nft failed: " + rules.output;
    return false;
  }
  return true;
}

}  // namespace

std::string FaultNetwork::missingPrerequisite(const Options& options) {
  std::vector<std::string> programs{"nsenter", "ip", "nft"};
  // The same test picks the kind of link in setUp(). With a delay of 0 the veth pair is used and
  // the jitter has no effect.
  if (options.delayMs > 0) {
    programs.push_back("vde_switch");
    programs.push_back("wirefilter");
  }
  for (const std::string& program : programs) {
    if (!haveProgram(program)) return "the program " + program + " is not installed (scripts/setup.sh installs it)";
  }
  if (options.delayMs > 0 && access("/dev/net/tun", R_OK | W_OK) != 0) return "no usable /dev/net/tun for tap devices";
  std::string whyNot;
  // A trial: the namespace is dropped at once, and a failure gives the reason to skip.
  if (!NetworkNamespace::create(whyNot)) return whyNot;
  return "";
}

std::unique_ptr<FaultNetwork> FaultNetwork::create(const Options& options, std::string& whyNot) {
  std::unique_ptr<FaultNetwork> network(new FaultNetwork());
  // On failure the half-built object is destroyed here, and its destructor stops the helpers
  // started so far and removes the directory.
  if (!network->setUp(options, whyNot)) return nullptr;
  return network;
}

FaultNetwork::~FaultNetwork() {
  // The wire goes before the switches it connects, and the directory last, since it holds their
  // control paths and logs. With a veth pair all three pointers are null.
  wire_.reset();
  clientSwitch_.reset();
  hostSwitch_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool FaultNetwork::setUp(const Options& options, std::string& whyNot) {
  std::string pattern = (std::filesystem::temp_directory_path() / "velto_faults.XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    whyNot = "mkdtemp failed";
    return false;
  }
  // Set only once mkdtemp() has filled in the name, so the destructor never tries to remove a
  // directory that was not made.
  dir_ = pattern;
  host_ = NetworkNamespace::create(whyNot);
  if (host_) client_ = NetworkNamespace::create(whyNot);
  // Covers both namespaces: if the host's failed, the client's was not attempted and is still
  // null.
  if (!client_) return false;
  if (!(options.delayMs > 0 ? setUpWire(options, whyNot) : setUpVeth(whyNot))) return false;
  // Needs the device from the step above, and the probe after it needs the addresses.
  if (!configure(*host_, kHostIp, whyNot) || !configure(*client_, kClientIp, whyNot)) return false;
  if (!waitReachable(kSetUpGuard)) {
    whyNot = "the link carries no packets";
    return false;
  }
  return true;
}

bool FaultNetwork::setUpVeth(std::string& whyNot) {
  // Made inside the host's namespace with its peer placed straight into the
  // client's, so the device names never appear outside the two.
  const CommandResult veth =
      host_->exec({"ip", "link", "add", kDevice, "type", "veth", "peer", "name", kDevice, "netns", client_->path()});
  if (veth.exitCode != 0) {
    whyNot = "cannot make a veth pair: " + veth.output;
    return false;
  }
  return true;
}

bool FaultNetwork::setUpWire(const Options& options, std::string& whyNot) {
  const std::string hostCtl = (dir_ / "host.ctl").string();
  const std::string clientCtl = (dir_ / "client.ctl").string();
  // Each switch opens its tap device in the namespace it runs in.
  hostSwitch_ = host_->spawn({"vde_switch", "-t", kDevice, "-s", hostCtl}, (dir_ / "host_switch.log").string());
  clientSwitch_ =
      client_->spawn({"vde_switch", "-t", kDevice, "-s", clientCtl}, (dir_ / "client_switch.log").string());
  if (!hostSwitch_ || !clientSwitch_) {
    whyNot = "cannot start vde_switch";
    return false;
  }
  // Both signs are needed: wirefilter attaches through the control directory, and configure()
  // needs the tap device.
  auto ready = [&](const NetworkNamespace& ns, const std::string& ctl) {
    return std::filesystem::exists(ctl + "/ctl") && ns.exec({"ip", "link", "show", kDevice}).exitCode == 0;
  };
  if (!within(kSetUpGuard, [&] { return ready(*host_, hostCtl) && ready(*client_, clientCtl); })) {
    whyNot = "the vde switches did not come up";
    return false;
  }
  const std::string delay = std::to_string(options.delayMs) + "+" + std::to_string(options.jitterMs) + "U";
  // Started outside both namespaces, as it reaches the switches through their control paths in the
  // file system.
  wire_ = HelperProcess::start({"wirefilter", "-v", hostCtl + ":" + clientCtl, "-d", delay},
                               (dir_ / "wirefilter.log").string());
  if (!wire_) {
    whyNot = "cannot start wirefilter";
    return false;
  }
  return true;
}

bool FaultNetwork::linkAlive() {
  for (HelperProcess* helper : {hostSwitch_.get(), clientSwitch_.get(), wire_.get()}) {
    // Helpers that were never started are passed over, so a veth link always counts as alive.
    if (helper && !helper->running()) return false;
  }
  return true;
}

bool FaultNetwork::waitReachable(std::chrono::seconds guard) {
  // Sockets stay in the namespace they were made in.
  int receiver = -1;
  int sender = -1;
  host_->run([&] {
    receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = addressOf(kHostIp, 0);
    // A failed socket() ends here too, since bind() on -1 fails, so one test of `receiver` is
    // enough later.
    if (bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(receiver);
      receiver = -1;
    }
  });
  client_->run([&] { sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  bool reached = false;
  if (receiver >= 0 && sender >= 0) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // The receiver was bound to port 0, so the port the kernel chose has to be read back before
    // the client can send to it.
    getsockname(receiver, reinterpret_cast<sockaddr*>(&bound), &length);
    // Neighbour discovery and the wire may drop the first probes.
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!reached && std::chrono::steady_clock::now() < deadline) {
      const char probe = 'p';
      sendto(sender, &probe, 1, 0, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
      pollfd fd{receiver, POLLIN, 0};
      // Waits up to 100 ms before the next probe, so a 20 s guard allows roughly 200 of them.
      reached = poll(&fd, 1, 100) == 1;
    }
  }
  if (receiver >= 0) close(receiver);
  if (sender >= 0) close(sender);
  return reached;
}

bool FaultNetwork::setLoss(double percent) {
  // Clamped to 0 to 100, then kept in hundredths of a percent: 2.5 becomes 250, 150 becomes 10000,
  // and 0.004 rounds to 0, which means no loss rule.
  lossPerTenThousand_ = static_cast<int>(std::lround(std::min(std::max(percent, 0.0), 100.0) * 100));
  return applyRules();
}

bool FaultNetwork::partition() {
  partitioned_ = true;
  return applyRules();
}

bool FaultNetwork::heal() {
  // The loss figure was left alone by partition(), so an earlier setLoss() takes effect again.
  partitioned_ = false;
  return applyRules();
}

bool FaultNetwork::applyRules() {
  // One transaction per side: the chain never runs half-changed.
  std::string rules = "flush chain inet velto_fault ingress\n";
  // A partition outranks the loss figure. With neither, the script is the flush alone, and the
  // chain's accept policy lets everything through.
  if (partitioned_) {
    rules += "add rule inet velto_fault ingress meta l4proto udp drop\n";
  } else if (lossPerTenThousand_ > 0) {
    // The random number runs from 0 to 9999, so 250 drops 2.5 percent. Each side draws for its own
    // incoming packets: at 10 percent, a packet and its answer both arrive about 81 times in 100.
    rules += "add rule inet velto_fault ingress meta l4proto udp numgen random mod 10000 < " +
             std::to_string(lossPerTenThousand_) + " drop\n";
  }
  bool ok = true;
  for (const NetworkNamespace* ns : {host_.get(), client_.get()}) {
    const CommandResult result = ns->exec({"nft", "-f", "-"}, rules);
    if (result.exitCode != 0) {
      // The loop goes on to the other side, so after a false result the two directions may follow
      // different rules.
      ADD_FAILURE() << "nft failed: " << result.output;
      ok = false;
    }
  }
  return ok;
}

}  // namespace velto::test
