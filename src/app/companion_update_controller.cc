/*
 * Creates the update driver at most once, at construction, and mirrors its two flags into
 * published values. The flags are copied by refresh() rather than watched, so the calls here that
 * may change the driver's state end by refreshing them.
 */
#include "app/companion_update_controller.h"

#include <utility>

namespace tandrel::app {

CompanionUpdateController::CompanionUpdateController(const std::optional<base::Json>& information,
                                                     DriverFactory makeDriver)
    : configuration_(information) {
  if (!configuration_.isUsable() || !makeDriver) return;
  driver_ = makeDriver(configuration_);
  refresh();
}

void CompanionUpdateController::refresh() {
  if (!driver_) return;
  canCheckForUpdates_.set(driver_->canCheckForUpdates());
  automaticallyChecksForUpdates_.set(driver_->automaticallyChecksForUpdates());
}

bool CompanionUpdateController::checkForUpdates() {
  if (!driver_) return false;
  // The published flag can lag behind the driver, so a refusal publishes the current state too.
  if (!driver_->canCheckForUpdates()) {
    refresh();
    return false;
  }
  driver_->checkForUpdates();
  refresh();
  return true;
}

void CompanionUpdateController::setAutomaticallyChecksForUpdates(bool enabled) {
  if (!driver_) return;
  driver_->setAutomaticallyChecksForUpdates(enabled);
  refresh();
}

}  // namespace tandrel::app
