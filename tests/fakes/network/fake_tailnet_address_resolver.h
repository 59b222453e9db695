/*
 * Returns a copy of the test's list, empty until one is set, and counts the lookups. It takes no
 * lock, so setting and looking up must not overlap across threads.
 */
#pragma once

#include <utility>
#include <vector>

#include "network/tailnet_address_resolving.h"

namespace tandrel::testing {

// Answers with whatever list the test set last.
class FakeTailnetAddressResolver final : public network::TailnetAddressResolving {
 public:
  std::vector<network::LocalTailnetAddress> localTailnetAddresses() const override {
    ++callCount_;
    return addresses_;
  }
  void setAddresses(std::vector<network::LocalTailnetAddress> addresses) { addresses_ = std::move(addresses); }
  int callCount() const { return callCount_; }

 private:
  std::vector<network::LocalTailnetAddress> addresses_;
  mutable int callCount_ = 0;
};

}  // namespace tandrel::testing
