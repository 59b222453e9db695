/*
 * Decides which capabilities the companion offers and which of them a session gets. The advertised
 * list is built first, then narrowed for the client, and the result can be split into base
 * capabilities and extension names for the two lists of the answer. One bit mask makes that split,
 * so a capability falls on exactly one side. Filtering keeps the input order throughout.
 */
#include "protocol/companion_capability.h"

#include <algorithm>

#include "base/json_record_fields.h"

namespace tandrel::protocol {
namespace {

using CapabilityCodec = base::JsonCodec<CompanionCapability>;

// Bit i set: the capability with index i belongs to the extension group.
constexpr std::uint32_t kExtensionMask = 0x77800;

}  // namespace

std::string_view capabilityRawValue(CompanionCapability capability) { return CapabilityCodec::nameOf(capability); }

std::optional<CompanionCapability> capabilityFromRawValue(std::string_view text) {
  return CapabilityCodec::fromName(text);
}

bool isExtensionCapability(CompanionCapability capability) {
  // The enumerator's position is its bit number: vncFallback, at 15, shifts the mask to 14, whose
  // lowest bit is 0, so it is base; sessionLockState, at 17, leaves 3 and is an extension.
  // Inserting or reordering enumerators therefore means changing the mask as well, and one added
  // at the end counts as base until its bit is set.
  return (kExtensionMask >> static_cast<unsigned>(capability)) & 1U;
}

std::vector<CompanionCapability> advertisedCapabilities(bool accessibilityTrusted) {
  std::vector<CompanionCapability> out;
  for (auto capability : kAllCompanionCapabilities) {
    if (capability == CompanionCapability::accessibilityInput && !accessibilityTrusted) continue;
    out.push_back(capability);
  }
  return out;
}

std::vector<CompanionCapability> negotiatedCapabilities(const std::vector<CompanionCapability>& advertised,
                                                        bool isExtensionClient,
                                                        const std::vector<std::string>& clientExtensions) {
  const bool wantsLockState = std::ranges::find(clientExtensions, capabilityRawValue(CompanionCapability::sessionLockState)) !=
                              clientExtensions.end();
  std::vector<CompanionCapability> out;
  // From h264, wakeRelay and sessionLockState, a legacy client gets h264 alone, whatever it lists.
  // An extension client gets the first two, and the third only if it named it.
  for (auto capability : advertised) {
    if (!isExtensionClient) {
      if (isBaseCapability(capability)) out.push_back(capability);
    } else if (capability != CompanionCapability::sessionLockState || wantsLockState) {
      out.push_back(capability);
    }
  }
  return out;
}

std::vector<CompanionCapability> baseCapabilities(const std::vector<CompanionCapability>& capabilities) {
  std::vector<CompanionCapability> out;
  std::ranges::copy_if(capabilities, std::back_inserter(out), isBaseCapability);
  return out;
}

std::vector<std::string> extensionCapabilityNames(const std::vector<CompanionCapability>& capabilities) {
  std::vector<std::string> out;
  for (auto capability : capabilities) {
    if (isExtensionCapability(capability)) out.emplace_back(capabilityRawValue(capability));
  }
  return out;
}

}  // namespace tandrel::protocol

namespace tandrel::base {

using namespace record_fields;

using Advertisement = protocol::CompanionCapabilityExtensionAdvertisement;
// These strings are the JSON keys of the two lists, so renaming one changes the message format.
constexpr auto kAdvertisement = recordFields<Advertisement>(
    "a capability advertisement object", required("capabilities", &Advertisement::capabilities),
    required("capabilityExtensions", &Advertisement::capabilityExtensions));

TANDREL_JSON_RECORD_CODEC(Advertisement, kAdvertisement)

}  // namespace tandrel::base
