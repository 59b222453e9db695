// Capability negotiation over a device's "sessionReady": the first byte
// says whether input injection is trusted, the rest is the message's JSON.
// The answer is checked against the rules written out here by name: a
// legacy client gets the base capabilities only; an extension client gets
// the base ones in "capabilities" and the extension ones by name in
// "capabilityExtensions", "sessionLockState" only when it listed exactly
// that string; "accessibilityInput" only while trusted; declaration order
// throughout. The answer also writes and reads back equal.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "message_checks.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_secure_message.h"

namespace {

using tandrel::fuzz::check;
using tandrel::protocol::CompanionCapability;
using tandrel::protocol::CompanionSecureMessage;

// Every capability in declaration order, and the extension group.
constexpr std::string_view kAll[] = {
    "screenCaptureKit", "h264", "securePairing", "accessibilityInput", "clipboard", "fileTransfer",
    "displayCatalog", "richClipboard", "remoteFileBrowser", "systemCommands", "curtainMode",
    "adaptiveVideoControl", "wakeRelay", "wakeRelayAllowlist", "keyFrameRequest", "vncFallback",
    "videoFrameReceipts", "sessionLockState", "keyCharacterLayout"};
const std::set<std::string_view> kExtensions = {"adaptiveVideoControl", "wakeRelay",          "wakeRelayAllowlist",
                                                "keyFrameRequest",      "videoFrameReceipts", "sessionLockState",
                                                "keyCharacterLayout"};

std::vector<std::string> names(const std::vector<CompanionCapability>& capabilities) {
  std::vector<std::string> out;
  for (auto capability : capabilities) out.emplace_back(tandrel::protocol::capabilityRawValue(capability));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool trusted = data[0] & 1;
  auto ready = CompanionSecureMessage::decode(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!ready || ready->kind() != tandrel::protocol::CompanionSecureMessageKind::sessionReady) return 0;
  bool isExtensionClient = false;
  std::vector<std::string> listed;
  if (const auto* client = ready->payloadIf<CompanionSecureMessage::SessionReadyWithClientCapabilities>()) {
    isExtensionClient = true;
    listed = client->capabilityExtensions;
  } else if (ready->payloadIf<CompanionSecureMessage::SessionReadyWithCapabilityExtensions>()) {
    isExtensionClient = true;
  }
  bool wantsLockState = false;
  for (const auto& name : listed) wantsLockState = wantsLockState || name == "sessionLockState";

  std::vector<std::string> granted, base, extensions;
  for (std::string_view name : kAll) {
    if (name == "accessibilityInput" && !trusted) continue;
    if (!kExtensions.count(name)) {
      base.emplace_back(name);
    } else if (isExtensionClient && (name != "sessionLockState" || wantsLockState)) {
      extensions.emplace_back(name);
    } else {
      continue;
    }
    granted.emplace_back(name);
  }

  const auto advertised = tandrel::protocol::advertisedCapabilities(trusted);
  const auto negotiated = tandrel::protocol::negotiatedCapabilities(advertised, isExtensionClient, listed);
  const auto reply = CompanionSecureMessage::sessionAcceptedReply(advertised, isExtensionClient, listed);
  tandrel::fuzz::checkRoundTrip(reply);
  check(names(negotiated) == granted);
  if (isExtensionClient) {
    const auto* advertisement = reply.payloadIf<tandrel::protocol::CompanionCapabilityExtensionAdvertisement>();
    check(advertisement != nullptr);
    check(names(advertisement->capabilities) == base);
    check(advertisement->capabilityExtensions == extensions);
  } else {
    const auto* list = reply.payloadIf<std::vector<CompanionCapability>>();
    check(list != nullptr && names(*list) == base);
  }
  return 0;
}
