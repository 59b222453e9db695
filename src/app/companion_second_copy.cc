#include "app/companion_second_copy.h"

#include "app/companion_control_replies.h"
#include "base/log.h"
#include "network/secret_store.h"

namespace tandrel::app {
namespace {

constexpr base::Logger kLog("control");
constexpr std::chrono::seconds kRunningCopyTimeout{2};

}  // namespace

std::string companionBundleIdentifier(std::string_view bundleIdentifier) {
  return std::string(bundleIdentifier.empty() ? network::kFallbackBundleIdentifier : bundleIdentifier);
}

std::string companionControlPortName(std::string_view bundleIdentifier) {
  return companionBundleIdentifier(bundleIdentifier) + ".control";
}

std::optional<int> deferToRunningCopy(const ControlRequestSending& send) {
  auto status = send(CompanionControlRequest::status, kRunningCopyTimeout);
  if (!status || !CompanionControlStatusReply::decode(*status)) return std::nullopt;
  // The reply, empty, only says it arrived; a copy too old to know the
  // request closes without one, which changes nothing here.
  (void)send(CompanionControlRequest::showMenu, kRunningCopyTimeout);
  kLog.notice("Tandrel Companion is already running: its menu is shown there and this copy exits.");
  return 0;
}

}  // namespace tandrel::app
