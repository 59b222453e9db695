#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/expected.h"

namespace tandrel::app {

// Mirrors the service's status values 0 to 3, in that order.
enum class CompanionLaunchAtLoginStatus : std::uint8_t { disabled, enabled, requiresApproval, notFound };

// The status as the settings and the status command show it.
std::string launchAtLoginStatusText(CompanionLaunchAtLoginStatus status);

// The status for a service's value; values above 3 (and below 0) are
// `notFound`.
CompanionLaunchAtLoginStatus launchAtLoginStatus(std::int64_t serviceStatus);

// What failed, in words for the user.
struct CompanionLaunchAtLoginError {
  std::string localizedDescription;
  bool operator==(const CompanionLaunchAtLoginError&) const = default;
};

// The desktop's service that opens the app at login. Main thread.
class CompanionLaunchAtLoginServicing {
 public:
  using UnregisterCompletion = std::function<void(base::Expected<void, CompanionLaunchAtLoginError>)>;

  virtual ~CompanionLaunchAtLoginServicing() = default;

  // The service's status value: 0 not registered, 1 enabled, 2 waiting for
  // the user's approval, 3 the app cannot be found.
  virtual std::int64_t status() const = 0;
  // Registers the app ("register" in the service's own words).
  virtual base::Expected<void, CompanionLaunchAtLoginError> registerLoginItem() = 0;
  // Unregisters the app; `completion` runs once on the main thread, possibly
  // before this returns.
  virtual void unregister(UnregisterCompletion completion) = 0;
  virtual void openSystemSettingsLoginItems() = 0;
};

}  // namespace tandrel::app
