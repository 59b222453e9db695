#pragma once

#include <functional>

#include "network/companion_listener.h"

namespace tandrel::app {

// What the model asks of the permission monitor, the update controller and
// the login item: bootstrap refreshes all three, and the hello and the
// advertisement read the permissions. Every member is called on the main
// executor; a missing one does nothing (or reports not granted).
struct CompanionStatusSources {
  std::function<void()> refreshPermissions;
  std::function<void()> refreshUpdates;
  std::function<void()> refreshLaunchAtLogin;
  // The live Accessibility check, asked at every hello.
  std::function<bool()> accessibilityTrusted;
  // Refreshes the permissions and returns them.
  std::function<network::CompanionPermissionSnapshot()> permissionSnapshot;
};

}  // namespace tandrel::app
