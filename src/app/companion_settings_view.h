#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/companion_app_model.h"
#include "app/companion_settings_snapshots.h"
#include "base/published.h"

namespace tandrel::app {

// What the settings window asks of the desktop and of components that
// live outside the model.
struct CompanionSettingsSeams {
  std::function<void()> openLoginItems;
  std::function<void()> requestScreenRecording;
  std::function<void()> requestAccessibility;
  std::function<void()> startTestStream;
  std::function<void()> stopTestStream;
};

// The seams on this desktop: no pane to open for the login item or either
// permission (each logs once), the model's own streaming test.
CompanionSettingsSeams desktopSettingsSeams(std::weak_ptr<CompanionAppModel> model);

// The settings window's controller: observes the model and its components,
// keeps the values being edited, builds the tabs' snapshots and runs their
// actions. Main executor only; the model must outlive it.
class CompanionSettingsView {
 public:
  CompanionSettingsView(std::shared_ptr<CompanionAppModel> model, CompanionSettingsSeams seams);
  CompanionSettingsView(const CompanionSettingsView&) = delete;
  CompanionSettingsView& operator=(const CompanionSettingsView&) = delete;

  // Runs after every notification of an observed value.
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  CompanionSettingsGeneralSnapshot generalSnapshot() const;
  CompanionSettingsNetworkSnapshot networkSnapshot() const;
  CompanionPermissionSnapshot permissionsSnapshot() const;
  CompanionSettingsVideoSnapshot videoSnapshot() const;
  CompanionSettingsSecuritySnapshot securitySnapshot() const;

  // The edited values, seeded once from the stored configuration.
  std::string bonjourName;
  std::string portText;
  std::int64_t framesPerSecond = 0;
  std::int64_t bitrateMbps = 0;
  const std::optional<std::string>& networkApplyError() const { return networkApplyError_; }
  bool showsThirdPartyLicenses = false;

  // Window events.
  void contentShown();     // bootstrap
  void generalTabShown();  // the updater's and the login item's refresh

  // General.
  void setOpensAtLogin(bool enabled);
  void openLoginItems();
  void setChecksAutomatically(bool enabled);
  void checkForUpdates();
  void showLicenses();
  // Network.
  void setAllowsConnections(bool enabled);
  void applyNetworkSettings();
  // Permissions.
  void allowScreenRecording();
  void allowAccessibility();
  // Video.
  void save();
  void startTest();
  void stopTest();
  // Security.
  void forget(const network::PairedClient& client);

 private:
  template <class T>
  void observe(const base::Published<T>& published);
  void changed();

  std::shared_ptr<CompanionAppModel> model_;
  CompanionSettingsSeams seams_;
  std::optional<std::string> networkApplyError_;
  std::function<void()> onChange_;
  std::vector<base::Subscription> subscriptions_;
};

}  // namespace tandrel::app
