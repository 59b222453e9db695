#pragma once

#include <cstdint>
#include <string>

namespace tandrel::runtime {

// Why a Wake-on-LAN configuration or relay failed; the description becomes
// the device's acknowledgement or response text.
struct CompanionWakeRelayError {
  enum class Kind : std::uint8_t {
    socketFailure,  // `code` is the errno of the failed socket call
    invalidMACAddress,
    invalidIPv4Address,
    invalidPort,
    allowlistTooLarge,
    duplicateTarget,
    targetNotAuthorized,
    sessionNoLongerActive,
  };

  Kind kind = Kind::socketFailure;
  std::int32_t code = 0;

  static CompanionWakeRelayError socketFailure(std::int32_t code) { return {Kind::socketFailure, code}; }
  static CompanionWakeRelayError of(Kind kind) { return {kind, 0}; }

  std::string errorDescription() const;
  bool operator==(const CompanionWakeRelayError&) const = default;
};

}  // namespace tandrel::runtime
