#pragma once

#include <vector>

#include "network/local_tailnet_address.h"
#include "network/tailnet_address_resolving.h"

namespace tandrel::platform {

// Reads the interface list (getifaddrs) on every call, keeps no cache, and
// selects the tailnet addresses to listen on. Any thread.
class SystemTailnetAddressResolver final : public network::TailnetAddressResolving {
 public:
  std::vector<network::LocalTailnetAddress> localTailnetAddresses() const override;

  // Every up interface's IPv4 and IPv6 address in numeric form, in list
  // order; empty when the list cannot be read.
  static std::vector<network::LocalTailnetAddress> interfaceAddressCandidates();
};

}  // namespace tandrel::platform
