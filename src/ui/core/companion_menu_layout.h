#pragma once

#include <optional>
#include <string>

#include "ui/core/companion_menu_snapshot.h"

namespace tandrel::ui {

// Which sections and rows the tray window shows for one snapshot, and how.
struct CompanionMenuLayout {
  bool showsFinishSetup = false;
  bool screenRecordingGranted = false;
  bool screenRecordingProminent = false;
  bool accessibilityGranted = false;
  // Screen Recording is asked for first, Accessibility second.
  bool accessibilityProminent = false;

  bool showsNoDevices = false;
  std::optional<std::string> moreDevicesText;  // "⟨n⟩ more in Settings"
  bool showsNewCodeRow = false;                // otherwise the code block
  bool newCodeEnabled = false;

  std::optional<std::string> updaterNote;
  bool showsLoginItemApproval = false;
  bool checkForUpdatesEnabled = false;

  bool operator==(const CompanionMenuLayout&) const = default;
};

CompanionMenuLayout menuLayout(const CompanionMenuSnapshot& snapshot);

}  // namespace tandrel::ui
