#pragma once

#include "runtime/companion_wake_destination_policy.h"

namespace tandrel::platform {

// The IPv4 addresses and prefix lengths of the interfaces that are up, from
// getifaddrs, in the calling thread's network namespace.
class SystemWakeInterfaceSource final : public runtime::CompanionWakeInterfaceSource {
 public:
  std::vector<runtime::AttachedIPv4Subnet> attachedIPv4Subnets() override;
};

}  // namespace tandrel::platform
