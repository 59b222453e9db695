/*
 * Declares the Permissions tab and the row type it uses twice, both built once and then refreshed
 * through update().
 */
#pragma once

#include <QWidget>

#include <functional>

#include "app/companion_permission_snapshot.h"

class QPushButton;

namespace tandrel::app {
class CompanionSettingsView;
}

namespace tandrel::ui {

class CompanionRowSymbol;
class CompanionTextLabel;

// One permission: its symbol, title, and "Allow" or "Granted".
class SettingsPermissionRow : public QWidget {
 public:
  SettingsPermissionRow(const QString& title, std::function<void()> allow, QWidget* parent = nullptr);
  // Switches symbol, colour and trailing widget together. It hides QWidget::update(), so a repaint
  // request needs that name in full.
  void update(app::CompanionPermissionState state);
  QPushButton* allowButton() const { return allow_; }

 private:
  // Kept because update() passes it along with each state to choose the symbol and the button's
  // accessible name.
  QString title_;
  CompanionRowSymbol* symbol_;
  QPushButton* allow_;
  CompanionTextLabel* granted_;
};

// Two permission rows, each with its own caption, and a closing note on what they allow.
class SettingsPermissionsTab : public QWidget {
 public:
  explicit SettingsPermissionsTab(app::CompanionSettingsView& view, QWidget* parent = nullptr);
  void update(const app::CompanionPermissionSnapshot& snapshot);

 private:
  SettingsPermissionRow* screenRecording_;
  SettingsPermissionRow* accessibility_;
  // Under each row the session cannot grant: what it lacks.
  CompanionTextLabel* screenRecordingBlocked_;
  CompanionTextLabel* accessibilityBlocked_;
};

}  // namespace tandrel::ui
