// Two network namespaces of a test, the host's and the client's, joined by
// one link whose faults the test sets while traffic runs: random loss and
// partitions by nftables at each side's ingress, and delay with jitter on a
// virtual wire (tap devices on two vde switches with a wirefilter between
// them; this kernel has no netem).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "network_namespace.h"

namespace velto::test {

class FaultNetwork {
 public:
  struct Options {
    // One-way delay of each direction and its uniform random variation, in
    // milliseconds. A delay makes the link a vde wire; without one it is a
    // veth pair.
    int delayMs = 0;
    int jitterMs = 0;
  };

  static constexpr const char* kHostIp = "10.77.0.1";
  static constexpr const char* kClientIp = "10.77.0.2";

  // What this machine lacks for such a network (root, the programs, network
  // namespaces, tap devices), or empty when it has everything. A test that
  // gets a reason skips with it.
  static std::string missingPrerequisite(const Options& options);

  // The two namespaces with the link up and carrying packets both ways.
  // Empty, with `whyNot` set, when the set-up fails.
  static std::unique_ptr<FaultNetwork> create(const Options& options, std::string& whyNot);
  ~FaultNetwork();
  FaultNetwork(const FaultNetwork&) = delete;
  FaultNetwork& operator=(const FaultNetwork&) = delete;

  const NetworkNamespace& host() const { return *host_; }
  const NetworkNamespace& client() const { return *client_; }

  // Drops each UDP packet with this probability (percent, in steps of
  // 0.01) in both directions, from the next packet on.
  bool setLoss(double percent);
  // Drops every UDP packet both ways until healed; the loss rate returns.
  bool partition();
  bool heal();

  // Whether the wire's helper programs still run (always true for veth).
  bool linkAlive();

 private:
  FaultNetwork() = default;
  bool setUp(const Options& options, std::string& whyNot);
  bool setUpVeth(std::string& whyNot);
  bool setUpWire(const Options& options, std::string& whyNot);
  bool applyRules();
  bool waitReachable(std::chrono::seconds guard);

  std::filesystem::path dir_;
  std::unique_ptr<NetworkNamespace> host_;
  std::unique_ptr<NetworkNamespace> client_;
  // Declared after the namespaces: the helpers end first.
  std::unique_ptr<HelperProcess> hostSwitch_;
  std::unique_ptr<HelperProcess> clientSwitch_;
  std::unique_ptr<HelperProcess> wire_;
  int lossPerTenThousand_ = 0;
  bool partitioned_ = false;
};

}  // namespace velto::test
