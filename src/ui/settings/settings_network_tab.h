#pragma once

#include <QWidget>

#include "app/companion_settings_snapshots.h"

class QLineEdit;
class QPushButton;

namespace tandrel::app {
class CompanionSettingsView;
}

namespace tandrel::ui {

class CompanionTextLabel;
class CompanionToggleRow;
class SettingsStatusLabel;

// Connection and Who can connect. The two fields edit the controller's
// values; a render writes them back only when they differ, so typing, the
// cursor and a selection survive.
class SettingsNetworkTab : public QWidget {
 public:
  explicit SettingsNetworkTab(app::CompanionSettingsView& view, QWidget* parent = nullptr);
  void update(const app::CompanionSettingsNetworkSnapshot& snapshot);

  QLineEdit* nameField() const { return name_; }
  QLineEdit* portField() const { return port_; }
  QPushButton* applyButton() const { return apply_; }
  SettingsStatusLabel* statusLabel() const { return status_; }
  CompanionTextLabel* applyErrorLabel() const { return applyError_; }
  CompanionTextLabel* refusedLabel() const { return refused_; }

 private:
  app::CompanionSettingsView& view_;
  CompanionToggleRow* allowsConnections_;
  QLineEdit* name_;
  QLineEdit* port_;
  SettingsStatusLabel* status_;
  QPushButton* apply_;
  CompanionTextLabel* applyError_;
  CompanionTextLabel* refused_;
};

}  // namespace tandrel::ui
