/*
 * Declares the General tab, whose child widgets are made once by the constructor and then
 * refreshed in place from snapshots.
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
class CompanionToggleRow;

// Startup, Updates and About.
class SettingsGeneralTab : public QWidget {
 public:
  explicit SettingsGeneralTab(app::CompanionSettingsView& view, QWidget* parent = nullptr);
  // Hides QWidget::update(), so a plain repaint request through this type has to be written
  // QWidget::update().
  void update(const app::CompanionSettingsGeneralSnapshot& snapshot);

 private:
  CompanionToggleRow* opensAtLogin_;
  CompanionTextLabel* loginStatus_;
  QPushButton* openLoginItems_;
  CompanionTextLabel* loginError_;
  CompanionTextLabel* updatesValue_;
  CompanionToggleRow* checksAutomatically_;
  QPushButton* checkNow_;
  CompanionTextLabel* diagnostic_;
  CompanionTextLabel* dailyCheck_;
};

}  // namespace tandrel::ui
