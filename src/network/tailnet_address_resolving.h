#pragma once

#include <vector>

#include "network/local_tailnet_address.h"

namespace tandrel::network {

// Lists this machine's current tailnet addresses in preference order. Never
// fails: an unreadable interface list gives an empty list.
class TailnetAddressResolving {
 public:
  virtual ~TailnetAddressResolving() = default;
  virtual std::vector<LocalTailnetAddress> localTailnetAddresses() const = 0;
};

}  // namespace tandrel::network
