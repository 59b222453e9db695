/*
 * Turns a session's allowlist command into a map of checked targets and later matches wake
 * requests against it. Both paths use the same two parsers, so a request is read by the rules its
 * target was stored under. The first error stops the build and is returned in place of a list, so
 * a caller never sees a partly filled one.
 */
#include "runtime/companion_wake_relay_allowlist.h"

#include "base/ip_address.h"
#include "base/whitespace.h"

namespace tandrel::runtime {
namespace {

using Kind = CompanionWakeRelayError::Kind;

// Returns -1 for a character that is no hexadecimal digit; the caller must test for it before
// combining digits.
int hexValue(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

}  // namespace

base::Expected<WakeMACAddress, CompanionWakeRelayError> parseWakeMACAddress(std::string_view text) {
  const std::string trimmed = base::trimmedWhitespaceAndNewlines(text);
  std::string digits;
  for (char character : trimmed) {
    if (character != ':' && character != '-') digits.push_back(character);
  }
  // Counted after the separators are gone, so "0A:1b:2C:3d:4E:5f" and "0a1b2c3d4e5f" both reach
  // 12. The exact count also keeps the indexes below, at most 11, in range.
  if (digits.size() != 12) return base::unexpected(CompanionWakeRelayError::of(Kind::invalidMACAddress));
  WakeMACAddress bytes{};
  for (std::size_t index = 0; index < bytes.size(); ++index) {
    const int high = hexValue(digits[2 * index]);
    const int low = hexValue(digits[2 * index + 1]);
    if (high < 0 || low < 0) return base::unexpected(CompanionWakeRelayError::of(Kind::invalidMACAddress));
    // The pair "2C" gives 2 * 16 + 12 = 44.
    bytes[index] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

base::Expected<void, CompanionWakeRelayError> validateWakeIPv4Address(std::string_view text) {
  if (!base::parseIPv4(text)) return base::unexpected(CompanionWakeRelayError::of(Kind::invalidIPv4Address));
  return {};
}

base::Expected<CompanionWakeRelayAllowlist, CompanionWakeRelayError> CompanionWakeRelayAllowlist::make(
    const protocol::CompanionWakeRelayAllowlistCommand& command) {
  if (command.targets.size() > kMaximumTargetCount) {
    return base::unexpected(CompanionWakeRelayError::of(Kind::allowlistTooLarge));
  }
  CompanionWakeRelayAllowlist allowlist;
  for (const auto& target : command.targets) {
    auto mac = parseWakeMACAddress(target.macAddress);
    if (!mac) return base::unexpected(mac.error());
    if (auto valid = validateWakeIPv4Address(target.destinationIPv4Address); !valid) {
      return base::unexpected(valid.error());
    }
    if (target.port == 0) return base::unexpected(CompanionWakeRelayError::of(Kind::invalidPort));
    // emplace keeps the entry already stored under an id and reports false, which is how a
    // repeated machine id is noticed.
    const bool inserted =
        allowlist.targetsByID_.emplace(target.targetMachineID, Target{*mac, target.destinationIPv4Address, target.port})
            .second;
    if (!inserted) return base::unexpected(CompanionWakeRelayError::of(Kind::duplicateTarget));
  }
  return allowlist;
}

bool CompanionWakeRelayAllowlist::authorizes(const protocol::CompanionWakeRelayRequest& request) const {
  auto found = targetsByID_.find(request.targetMachineID);
  if (found == targetsByID_.end()) return false;
  const Target& target = found->second;
  // The hardware address is compared as bytes, so letter case and separators may differ from the
  // stored target's. The IPv4 destination is compared as text and must match it character for
  // character.
  auto mac = parseWakeMACAddress(request.macAddress);
  return mac && *mac == target.macBytes && validateWakeIPv4Address(request.destinationIPv4Address) &&
         request.destinationIPv4Address == target.destinationIPv4Address && request.port == target.port;
}

}  // namespace tandrel::runtime
