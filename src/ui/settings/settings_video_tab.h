/*
 * Declares a settings page whose widgets write to a view and are refreshed from it and from
 * snapshots.
 */
#pragma once

#include <QWidget>

#include "app/companion_settings_snapshots.h"

class QPushButton;

namespace tandrel::app {
class CompanionSettingsView;
}

namespace tandrel::ui {

class CompanionTextLabel;
class SettingsStepper;

// Streaming quality, the local test and the fallback note.
class SettingsVideoTab : public QWidget {
 public:
  explicit SettingsVideoTab(app::CompanionSettingsView& view, QWidget* parent = nullptr);
  void update(const app::CompanionSettingsVideoSnapshot& snapshot);

  SettingsStepper* framesPerSecondStepper() const { return framesPerSecond_; }
  SettingsStepper* bitrateStepper() const { return bitrate_; }
  QPushButton* testButton() const { return test_; }
  CompanionTextLabel* statusLabel() const { return status_; }

 private:
  // Not owned: the steppers and buttons write to it and call it, so it must outlive the tab.
  app::CompanionSettingsView& view_;
  SettingsStepper* framesPerSecond_;
  SettingsStepper* bitrate_;
  CompanionTextLabel* status_;
  QPushButton* test_;
  // What a click on the test button does, as of the last update().
  app::CompanionSettingsTestButton::Kind testKind_ = app::CompanionSettingsTestButton::Kind::none;
};

}  // namespace tandrel::ui
