#pragma once

// What the companion can do, as offered in the hello and granted per session.
//
// Base capabilities travel in typed "capabilities" arrays and go to every
// client; extension capabilities travel as plain strings in a separate
// "capabilityExtensions" list and go only to clients that said they
// understand extensions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tandrel::protocol {

// Declaration order is the order of every list built from it.
enum class CompanionCapability : std::uint8_t {
  screenCaptureKit,
  h264,
  securePairing,
  accessibilityInput,
  clipboard,
  fileTransfer,
  displayCatalog,
  richClipboard,
  remoteFileBrowser,
  systemCommands,
  curtainMode,
  adaptiveVideoControl,
  wakeRelay,
  wakeRelayAllowlist,
  keyFrameRequest,
  vncFallback,
  videoFrameReceipts,
  sessionLockState,
  keyCharacterLayout,
};

inline constexpr std::array<base::EnumName<CompanionCapability>, 19> kCompanionCapabilityNames{{
    {CompanionCapability::screenCaptureKit, "screenCaptureKit"},
    {CompanionCapability::h264, "h264"},
    {CompanionCapability::securePairing, "securePairing"},
    {CompanionCapability::accessibilityInput, "accessibilityInput"},
    {CompanionCapability::clipboard, "clipboard"},
    {CompanionCapability::fileTransfer, "fileTransfer"},
    {CompanionCapability::displayCatalog, "displayCatalog"},
    {CompanionCapability::richClipboard, "richClipboard"},
    {CompanionCapability::remoteFileBrowser, "remoteFileBrowser"},
    {CompanionCapability::systemCommands, "systemCommands"},
    {CompanionCapability::curtainMode, "curtainMode"},
    {CompanionCapability::adaptiveVideoControl, "adaptiveVideoControl"},
    {CompanionCapability::wakeRelay, "wakeRelay"},
    {CompanionCapability::wakeRelayAllowlist, "wakeRelayAllowlist"},
    {CompanionCapability::keyFrameRequest, "keyFrameRequest"},
    {CompanionCapability::vncFallback, "vncFallback"},
    {CompanionCapability::videoFrameReceipts, "videoFrameReceipts"},
    {CompanionCapability::sessionLockState, "sessionLockState"},
    {CompanionCapability::keyCharacterLayout, "keyCharacterLayout"},
}};

// Every case in declaration order.
inline constexpr std::array<CompanionCapability, 19> kAllCompanionCapabilities = [] {
  std::array<CompanionCapability, 19> all{};
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = kCompanionCapabilityNames[i].value;
  return all;
}();

// The raw value: the case name.
std::string_view capabilityRawValue(CompanionCapability capability);
// None for a string outside the table (letter case counts).
std::optional<CompanionCapability> capabilityFromRawValue(std::string_view text);

// Extension capabilities are the ones only extension clients receive;
// "vncFallback" is a base capability although it is declared among them.
bool isExtensionCapability(CompanionCapability capability);
inline bool isBaseCapability(CompanionCapability capability) { return !isExtensionCapability(capability); }

// The companion's list: every capability, less "accessibilityInput" while
// the app is not trusted to inject input.
std::vector<CompanionCapability> advertisedCapabilities(bool accessibilityTrusted);

// A session's list, in the order of `advertised`. Extension clients get every
// advertised capability except "sessionLockState", which needs the exact
// string in `clientExtensions`; legacy clients get the base ones only.
std::vector<CompanionCapability> negotiatedCapabilities(const std::vector<CompanionCapability>& advertised,
                                                        bool isExtensionClient,
                                                        const std::vector<std::string>& clientExtensions);

// The base members of `capabilities`, in order.
std::vector<CompanionCapability> baseCapabilities(const std::vector<CompanionCapability>& capabilities);
// The raw values of the extension members of `capabilities`, in order.
std::vector<std::string> extensionCapabilityNames(const std::vector<CompanionCapability>& capabilities);

// The extended "sessionAccepted" answer. Both lists are always written.
struct CompanionCapabilityExtensionAdvertisement {
  std::vector<CompanionCapability> capabilities;
  std::vector<std::string> capabilityExtensions;

  bool operator==(const CompanionCapabilityExtensionAdvertisement&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionCapability>
    : EnumJsonCodec<tandrel::protocol::CompanionCapability, tandrel::protocol::kCompanionCapabilityNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionCapabilityExtensionAdvertisement> {
  static protocol::CompanionCapabilityExtensionAdvertisement read(const Json& value);
  static Json write(const protocol::CompanionCapabilityExtensionAdvertisement& value);
};
