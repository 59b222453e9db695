/*
 * Turns opening at login on or off through a service and publishes the resulting status and the
 * last error. Both directions end in finishChange: registering reaches it directly with the call's
 * result, unregistering through a completion that may run later. The status is always taken from
 * the service, never from what was asked for.
 */
#include "app/companion_launch_at_login_controller.h"

#include <atomic>
#include <utility>

#include "base/log.h"

namespace tandrel::app {

void openLoginItemsSettings() {
  static std::atomic<bool> logged{false};
  // exchange returns the old value, so one caller sees false and logs, even when several arrive at
  // once.
  if (logged.exchange(true)) return;
  base::Logger("login-item").info("The desktop has no login items pane to open; autostart needs no approval");
}

CompanionLaunchAtLoginStatus launchAtLoginStatus(std::int64_t serviceStatus) {
  switch (serviceStatus) {
    case 0:
      return CompanionLaunchAtLoginStatus::disabled;
    case 1:
      return CompanionLaunchAtLoginStatus::enabled;
    case 2:
      return CompanionLaunchAtLoginStatus::requiresApproval;
    default:
      return CompanionLaunchAtLoginStatus::notFound;
  }
}

std::shared_ptr<CompanionLaunchAtLoginController> CompanionLaunchAtLoginController::create(
    std::shared_ptr<CompanionLaunchAtLoginServicing> service) {
  // The constructor is private, which rules out make_shared; shared ownership is what makes
  // weak_from_this work in setEnabled.
  return std::shared_ptr<CompanionLaunchAtLoginController>(new CompanionLaunchAtLoginController(std::move(service)));
}

CompanionLaunchAtLoginController::CompanionLaunchAtLoginController(
    std::shared_ptr<CompanionLaunchAtLoginServicing> service)
    : service_(std::move(service)) {}

void CompanionLaunchAtLoginController::refresh() { status_.set(launchAtLoginStatus(service_->status())); }

void CompanionLaunchAtLoginController::setEnabled(bool enabled, std::function<void()> done) {
  lastError_.set(std::nullopt);
  if (enabled) {
    finishChange(service_->registerLoginItem(), done);
    return;
  }
  // A pending completion does not keep the controller alive. Once the controller is gone, neither
  // the refresh nor `done` runs.
  std::weak_ptr<CompanionLaunchAtLoginController> weak = weak_from_this();
  service_->unregister([weak, done = std::move(done)](base::Expected<void, CompanionLaunchAtLoginError> result) {
    if (auto self = weak.lock()) self->finishChange(result, done);
  });
}

void CompanionLaunchAtLoginController::finishChange(const base::Expected<void, CompanionLaunchAtLoginError>& result,
                                                    const std::function<void()>& done) {
  if (!result) lastError_.set(result.error().localizedDescription);
  // A successful registration can still leave the service at 2, which becomes requiresApproval, so
  // the status is read again, and before `done`, whose caller may look at it.
  refresh();
  if (done) done();
}

std::string launchAtLoginStatusText(CompanionLaunchAtLoginStatus status) {
  switch (status) {
    case CompanionLaunchAtLoginStatus::disabled:
      return "Disabled";
    case CompanionLaunchAtLoginStatus::enabled:
      return "Enabled";
    case CompanionLaunchAtLoginStatus::requiresApproval:
      return "Permission required in System Settings";
    case CompanionLaunchAtLoginStatus::notFound:
      return "Installed application not found";
  }
  return "Installed application not found";
}

}  // namespace tandrel::app
