#pragma once

#include <string>
#include <vector>

#include "base/ip_address.h"

namespace tandrel::runtime {

// One IPv4 address of a local interface, with its prefix length.
struct AttachedIPv4Subnet {
  std::string interfaceName;
  base::IPv4Bytes address{};
  int prefixLength = 32;

  bool operator==(const AttachedIPv4Subnet&) const = default;
};

// The IPv4 subnets of the interfaces that are up. Blocks while it asks the
// kernel; called on the wake relay's queue only.
class CompanionWakeInterfaceSource {
 public:
  virtual ~CompanionWakeInterfaceSource() = default;
  virtual std::vector<AttachedIPv4Subnet> attachedIPv4Subnets() = 0;
};

// Where a wake packet may go, whatever a session's allowlist says: the
// limited broadcast address, or the broadcast or another host address of an
// attached subnet that is neither a tailnet interface nor a tailnet range.
// Never this machine's own addresses, 0/8, loopback, multicast or 240/4.
bool isPermittedWakeDestination(const base::IPv4Bytes& destination, const std::vector<AttachedIPv4Subnet>& subnets);

}  // namespace tandrel::runtime
