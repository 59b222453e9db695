#pragma once

#include <string>

#include "support/netns_lab.h"

namespace tandrel::bench {

// A link like a user's between a device namespace and the host namespace:
// a veth pair whose two sending sides are shaped with a token bucket
// (tbf; this kernel has no netem). The device's end carries a tailnet
// address, so the companion's admission takes it as a device on the tailnet.
class ShapedLink {
 public:
  ShapedLink(testing::NetnsLab& lab, const std::string& hostNamespace, const std::string& hostAddress,
             const std::string& deviceAddress);
  ShapedLink(const ShapedLink&) = delete;
  ShapedLink& operator=(const ShapedLink&) = delete;

  bool ready() const { return ready_; }
  const std::string& deviceNamespace() const { return deviceNamespace_; }
  // Both ways at `megabitsPerSecond`; 0 takes the shaping off.
  bool shape(int megabitsPerSecond);

 private:
  testing::NetnsLab& lab_;
  std::string hostNamespace_, deviceNamespace_;
  bool ready_ = false;
};

}  // namespace tandrel::bench
