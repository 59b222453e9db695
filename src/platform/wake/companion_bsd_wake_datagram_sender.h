#pragma once

#include "runtime/companion_wake_datagram_sending.h"

namespace tandrel::platform {

// One IPv4 UDP socket per datagram, with broadcast allowed so that a subnet
// broadcast address is accepted; closed on every path.
class CompanionBSDWakeDatagramSender final : public runtime::CompanionWakeDatagramSending {
 public:
  std::optional<runtime::CompanionWakeRelayError> send(const base::Bytes& bytes, const std::string& ipv4Address,
                                                       std::uint16_t port) override;
};

}  // namespace tandrel::platform
