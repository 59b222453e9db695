#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/uuid.h"
#include "protocol/companion_wake_relay_messages.h"
#include "runtime/companion_wake_relay_error.h"

namespace tandrel::runtime {

using WakeMACAddress = std::array<std::uint8_t, 6>;

// Trims white space, drops every ":" and "-", then reads six hexadecimal
// pairs; anything else is invalidMACAddress.
base::Expected<WakeMACAddress, CompanionWakeRelayError> parseWakeMACAddress(std::string_view text);
// Four dotted decimal parts (inet_pton) or invalidIPv4Address. The text is
// kept as sent; it is never normalised.
base::Expected<void, CompanionWakeRelayError> validateWakeIPv4Address(std::string_view text);

// The machines one session may wake, keyed by their machine id. Built whole
// from a configuration command; every session starts with the empty list.
class CompanionWakeRelayAllowlist {
 public:
  static constexpr std::size_t kMaximumTargetCount = 64;

  struct Target {
    WakeMACAddress macBytes{};
    std::string destinationIPv4Address;  // exactly as the device sent it
    std::uint16_t port = 0;              // never 0

    bool operator==(const Target&) const = default;
  };

  CompanionWakeRelayAllowlist() = default;

  // The first invalid target, a duplicate id or too many targets refuses
  // the whole command.
  static base::Expected<CompanionWakeRelayAllowlist, CompanionWakeRelayError> make(
      const protocol::CompanionWakeRelayAllowlistCommand& command);

  // True only for a stored target whose address bytes, IPv4 text and port
  // all equal the request's.
  bool authorizes(const protocol::CompanionWakeRelayRequest& request) const;

  const std::map<base::Uuid, Target>& targetsByID() const { return targetsByID_; }
  bool operator==(const CompanionWakeRelayAllowlist&) const = default;

 private:
  std::map<base::Uuid, Target> targetsByID_;
};

}  // namespace tandrel::runtime
