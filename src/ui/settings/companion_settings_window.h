/*
 * Declares the settings window, which owns the view object and the widgets that display it. The
 * tabs keep references to that view, so it has to stay the same object for as long as they can
 * react to input. Callers bring the window up with present(), while render() also serves as the
 * view's change callback. The accessors hand out live widgets that still belong to the window.
 */
#pragma once

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>

#include "app/companion_settings_view.h"
#include "ui/settings/third_party_licenses_view.h"

class QTabWidget;

namespace tandrel::ui {

class SettingsGeneralTab;
class SettingsNetworkTab;
class SettingsPermissionsTab;
class SettingsSecurityTab;
class SettingsVideoTab;

// The settings window: five tabs over one controller, updated in place on
// every change. Not a dialog, so Return in a field applies nothing.
class CompanionSettingsWindow : public QWidget {
 public:
  CompanionSettingsWindow(std::shared_ptr<app::CompanionAppModel> model, app::CompanionSettingsSeams seams,
                          std::filesystem::path licensesFolder, QWidget* parent = nullptr);
  ~CompanionSettingsWindow() override;

  // Shows, raises and activates the window.
  void present();
  void render();

  app::CompanionSettingsView& view() { return *view_; }
  QTabWidget* tabs() const { return tabs_; }
  // Each tab sits inside a scroll area, so tabs()->widget(0) is that area and not the tab; these
  // accessors reach the tab itself.
  SettingsGeneralTab* generalTab() const { return general_; }
  SettingsNetworkTab* networkTab() const { return network_; }
  SettingsPermissionsTab* permissionsTab() const { return permissions_; }
  SettingsVideoTab* videoTab() const { return video_; }
  SettingsSecurityTab* securityTab() const { return security_; }
  // Null until the licences are first asked for.
  ThirdPartyLicensesView* licensesSheet() const { return licenses_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void tabShown(int index);
  void syncLicensesSheet();

  std::unique_ptr<app::CompanionSettingsView> view_;
  std::filesystem::path licensesFolder_;
  QTabWidget* tabs_;
  SettingsGeneralTab* general_;
  SettingsNetworkTab* network_;
  SettingsPermissionsTab* permissions_;
  SettingsVideoTab* video_;
  SettingsSecurityTab* security_;
  // Clears itself if the sheet is deleted, so syncLicensesSheet() does not follow a dangling
  // pointer.
  QPointer<ThirdPartyLicensesView> licenses_;
};

}  // namespace tandrel::ui
