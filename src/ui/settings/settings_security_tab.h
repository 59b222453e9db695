/*
 * Declares a settings page that is filled from snapshots and passes its "Forget" clicks to a view
 * it does not own.
 */
#pragma once

#include <QWidget>

#include <vector>

#include "app/companion_settings_snapshots.h"

class QPushButton;
class QVBoxLayout;

namespace tandrel::app {
class CompanionSettingsView;
}

namespace tandrel::ui {

class CompanionTextLabel;

// This computer's fingerprint and the paired devices with "Forget" buttons.
class SettingsSecurityTab : public QWidget {
 public:
  explicit SettingsSecurityTab(app::CompanionSettingsView& view, QWidget* parent = nullptr);
  void update(const app::CompanionSettingsSecuritySnapshot& snapshot);

  CompanionTextLabel* fingerprintLabel() const { return fingerprint_; }
  std::vector<QPushButton*> forgetButtons() const;

 private:
  void rebuildDevices(const std::vector<network::PairedClient>& devices);

  // The rows' click handlers keep this reference too, so the view must outlive the tab.
  app::CompanionSettingsView& view_;
  CompanionTextLabel* fingerprint_;
  QVBoxLayout* devicesColumn_;
  CompanionTextLabel* noDevices_;
  QWidget* devices_;
  // The devices the present rows were built from, in row order; compared with each new snapshot.
  std::vector<network::PairedClient> shownDevices_;
};

}  // namespace tandrel::ui
