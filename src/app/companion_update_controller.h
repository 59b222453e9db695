#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "app/companion_update_configuration.h"
#include "app/companion_update_driving.h"
#include "base/json.h"
#include "base/published.h"

namespace tandrel::app {

// Creates the updater only when the bundle information configures it, and
// publishes its two flags for the windows. Without a usable configuration no
// updater exists and no update request is ever made. Main thread.
class CompanionUpdateController {
 public:
  // Builds the updater for a usable configuration; the updater starts at
  // once.
  using DriverFactory =
      std::function<std::unique_ptr<CompanionUpdateDriving>(const CompanionUpdateConfiguration& configuration)>;

  // `information` is the bundle information dictionary.
  CompanionUpdateController(const std::optional<base::Json>& information, DriverFactory makeDriver);
  CompanionUpdateController(const CompanionUpdateController&) = delete;
  CompanionUpdateController& operator=(const CompanionUpdateController&) = delete;

  // Publishes both flags from the updater; nothing without one.
  void refresh();
  // Whether a check was started.
  bool checkForUpdates();
  // Sets automatic checks and refreshes; nothing without an updater.
  void setAutomaticallyChecksForUpdates(bool enabled);

  base::Published<bool>& canCheckForUpdates() { return canCheckForUpdates_; }
  base::Published<bool>& automaticallyChecksForUpdates() { return automaticallyChecksForUpdates_; }
  const CompanionUpdateConfiguration& configuration() const { return configuration_; }
  // Present only when the configuration is usable: the windows' sign that
  // updates are configured.
  CompanionUpdateDriving* driver() const { return driver_.get(); }

 private:
  base::Published<bool> canCheckForUpdates_{false};
  base::Published<bool> automaticallyChecksForUpdates_{false};
  CompanionUpdateConfiguration configuration_;
  std::unique_ptr<CompanionUpdateDriving> driver_;
};

}  // namespace tandrel::app
