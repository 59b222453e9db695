#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "runtime/companion_wake_relay_error.h"

namespace tandrel::runtime {

// Sends one UDP datagram to an IPv4 address and port. Blocks while it
// sends; called on the wake relay's queue only.
class CompanionWakeDatagramSending {
 public:
  virtual ~CompanionWakeDatagramSending() = default;
  // None when the whole datagram was handed to the network.
  virtual std::optional<CompanionWakeRelayError> send(const base::Bytes& bytes, const std::string& ipv4Address,
                                                      std::uint16_t port) = 0;
};

}  // namespace tandrel::runtime
