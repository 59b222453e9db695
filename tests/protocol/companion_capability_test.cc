/*
 * Checks the list of capabilities and how two peers settle on a common set. Accessibility trust
 * decides what is advertised, and negotiation then narrows that list by the kind of client and the
 * extension names it sent. The result can be split into base capabilities and extension names, the
 * two lists that the JSON advertisement at the end carries. Order is kept throughout: each step
 * filters its input and does not sort it.
 */
#include "protocol/companion_capability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::protocol {
namespace {

using C = CompanionCapability;

// Compares lists by their wire names, so a failed check prints readable text and not enum numbers.
std::vector<std::string> names(const std::vector<C>& capabilities) {
  std::vector<std::string> out;
  for (auto capability : capabilities) out.emplace_back(capabilityRawValue(capability));
  return out;
}

TEST(CompanionCapability, RawValuesInDeclarationOrder) {
  const std::vector<std::string> expected{
      "screenCaptureKit", "h264",          "securePairing",        "accessibilityInput", "clipboard",
      "fileTransfer",     "displayCatalog", "richClipboard",       "remoteFileBrowser",  "systemCommands",
      "curtainMode",      "adaptiveVideoControl", "wakeRelay",     "wakeRelayAllowlist", "keyFrameRequest",
      "vncFallback",      "videoFrameReceipts", "sessionLockState", "keyCharacterLayout"};
  const std::vector<C> all(kAllCompanionCapabilities.begin(), kAllCompanionCapabilities.end());
  EXPECT_EQ(names(all), expected);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    // Each enum value equals its position in the list, which the bit masks in the next test rely
    // on. Inserting a capability in the middle would shift the bits of those after it.
    EXPECT_EQ(static_cast<std::size_t>(all[i]), i);
    EXPECT_EQ(capabilityFromRawValue(expected[i]), all[i]);
  }
  // Lookup is exact: different letter case or an empty string finds nothing.
  EXPECT_EQ(capabilityFromRawValue("H264"), std::nullopt);
  EXPECT_EQ(capabilityFromRawValue("sessionlockstate"), std::nullopt);
  EXPECT_EQ(capabilityFromRawValue(""), std::nullopt);
}

TEST(CompanionCapability, GroupsMatchTheirMasks) {
  for (auto capability : kAllCompanionCapabilities) {
    SCOPED_TRACE(std::string(capabilityRawValue(capability)));
    // The bit number is the enum value. 0x87FF has bits 0 to 10 and 15 set, and 0x77800 has bits
    // 11 to 14 and 16 to 18. Together they cover all 19 capabilities without overlap. vncFallback,
    // at 15, is a base capability although its neighbours on both sides are extensions.
    const auto bit = 1U << static_cast<unsigned>(capability);
    EXPECT_EQ(isBaseCapability(capability), (bit & 0x87FFU) != 0);
    EXPECT_EQ(isExtensionCapability(capability), (bit & 0x77800U) != 0);
  }
  EXPECT_TRUE(isBaseCapability(C::vncFallback));
  EXPECT_TRUE(isExtensionCapability(C::keyFrameRequest));
}

TEST(CompanionCapability, AdvertisedDependsOnlyOnAccessibilityTrust) {
  auto trusted = advertisedCapabilities(true);
  EXPECT_EQ(trusted, std::vector<C>(kAllCompanionCapabilities.begin(), kAllCompanionCapabilities.end()));
  auto untrusted = advertisedCapabilities(false);
  // Of the 19 capabilities only accessibilityInput drops out without trust, and the rest keep
  // their order.
  ASSERT_EQ(untrusted.size(), 18U);
  auto expected = trusted;
  std::erase(expected, C::accessibilityInput);
  EXPECT_EQ(untrusted, expected);
}

// The extension names matter only when isExtensionClient is true; a client without that flag gets
// the base part of what is advertised, whatever it lists.
struct NegotiationCase {
  const char* name;
  std::vector<C> advertised;
  bool isExtensionClient;
  std::vector<std::string> clientExtensions;
  std::vector<C> expected;
};

TEST(CompanionCapability, NegotiationTable) {
  const auto all = advertisedCapabilities(true);
  const std::vector<C> base{C::screenCaptureKit, C::h264,          C::securePairing,     C::accessibilityInput,
                            C::clipboard,        C::fileTransfer,  C::displayCatalog,    C::richClipboard,
                            C::remoteFileBrowser, C::systemCommands, C::curtainMode,      C::vncFallback};
  // The lock state is the one capability an extension client must name to receive. The others it
  // gets without asking, as the wakeRelay case shows.
  auto withoutLockState = all;
  std::erase(withoutLockState, C::sessionLockState);
  // Names are matched exactly, so "SessionLockState" and "sessionLockState " with a trailing space
  // do not unlock the lock state. Naming it does not add it either: when only h264 and wakeRelay
  // are advertised, the result is those two.
  const std::vector<NegotiationCase> cases{
      {"legacy client gets base only", all, false, {}, base},
      {"legacy client ignores its list", all, false, {"sessionLockState", "wakeRelay"}, base},
      {"extension client without a list", all, true, {}, withoutLockState},
      {"extension client naming the lock state", all, true, {"sessionLockState"}, all},
      {"naming wakeRelay changes nothing", all, true, {"wakeRelay"}, withoutLockState},
      {"letter case counts", all, true, {"SessionLockState"}, withoutLockState},
      {"strings that are no capability are ignored", all, true, {"", "teleport", "sessionLockState "},
       withoutLockState},
      {"only what is advertised", {C::h264, C::wakeRelay}, true, {"sessionLockState"}, {C::h264, C::wakeRelay}},
      {"advertised order is kept", {C::vncFallback, C::h264}, false, {}, {C::vncFallback, C::h264}},
      {"nothing advertised", {}, true, {"sessionLockState"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(negotiatedCapabilities(c.advertised, c.isExtensionClient, c.clientExtensions)),
              names(c.expected));
  }
}

TEST(CompanionCapability, SplitsIntoBaseAndExtensionNames) {
  const std::vector<C> mixed{C::wakeRelay, C::h264, C::sessionLockState, C::vncFallback, C::adaptiveVideoControl};
  EXPECT_EQ(baseCapabilities(mixed), (std::vector<C>{C::h264, C::vncFallback}));
  // Extensions come out as text in the order given: adaptiveVideoControl stays last although it is
  // declared before the other two.
  EXPECT_EQ(extensionCapabilityNames(mixed),
            (std::vector<std::string>{"wakeRelay", "sessionLockState", "adaptiveVideoControl"}));
}

TEST(CompanionCapabilityExtensionAdvertisement, BothListsAreAlwaysWrittenAndRequired) {
  EXPECT_EQ(*base::encodeJson(CompanionCapabilityExtensionAdvertisement{}),
            R"({"capabilities":[],"capabilityExtensions":[]})");
  struct Case {
    const char* name;
    const char* json;
    bool decodes;
  };
  // The two lists are read differently. An unknown name in "capabilities" fails the whole record,
  // while "capabilityExtensions" takes any text, such as "anything", but only text. Null does not
  // stand for an empty list.
  const Case cases[] = {
      {"both", R"({"capabilities":["h264"],"capabilityExtensions":["anything"]})", true},
      {"unknown keys ignored", R"({"capabilities":[],"capabilityExtensions":[],"x":1})", true},
      {"no extensions", R"({"capabilities":["h264"]})", false},
      {"no capabilities", R"({"capabilityExtensions":[]})", false},
      {"null extensions", R"({"capabilities":[],"capabilityExtensions":null})", false},
      {"unknown capability", R"({"capabilities":["teleport"],"capabilityExtensions":[]})", false},
      {"extension that is not text", R"({"capabilities":[],"capabilityExtensions":[true]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::decodeJson<CompanionCapabilityExtensionAdvertisement>(c.json).hasValue(), c.decodes);
  }
}

}  // namespace
}  // namespace tandrel::protocol
