#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/companion_launch_at_login_servicing.h"
#include "base/published.h"

namespace tandrel::app {

// XDG autostart has no approval step and the desktop no login items pane:
// the request is logged once. One path for the menu and settings.
void openLoginItemsSettings();

// Publishes whether the app opens at login and the last error of a change.
// Lives on the main executor: every public method is called there and the
// published values notify there.
class CompanionLaunchAtLoginController : public std::enable_shared_from_this<CompanionLaunchAtLoginController> {
 public:
  static std::shared_ptr<CompanionLaunchAtLoginController> create(
      std::shared_ptr<CompanionLaunchAtLoginServicing> service);
  CompanionLaunchAtLoginController(const CompanionLaunchAtLoginController&) = delete;
  CompanionLaunchAtLoginController& operator=(const CompanionLaunchAtLoginController&) = delete;

  // `status` from the service's current value.
  void refresh();
  // Clears `lastError`, registers or unregisters, publishes an error's
  // description, and refreshes in every case; `done` runs after that refresh.
  void setEnabled(bool enabled, std::function<void()> done = {});

  base::Published<CompanionLaunchAtLoginStatus>& status() { return status_; }
  base::Published<std::optional<std::string>>& lastError() { return lastError_; }
  CompanionLaunchAtLoginServicing& service() { return *service_; }

 private:
  explicit CompanionLaunchAtLoginController(std::shared_ptr<CompanionLaunchAtLoginServicing> service);

  void finishChange(const base::Expected<void, CompanionLaunchAtLoginError>& result,
                    const std::function<void()>& done);

  std::shared_ptr<CompanionLaunchAtLoginServicing> service_;
  base::Published<CompanionLaunchAtLoginStatus> status_{CompanionLaunchAtLoginStatus::disabled};
  base::Published<std::optional<std::string>> lastError_;
};

}  // namespace tandrel::app
