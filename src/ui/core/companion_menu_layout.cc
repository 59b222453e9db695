/*
 * Derives what the tray window shows and enables from one snapshot. It reads nothing else and
 * keeps no state, so equal snapshots give equal layouts.
 */
#include "ui/core/companion_menu_layout.h"

#include "app/companion_update_configuration.h"

namespace tandrel::ui {

CompanionMenuLayout menuLayout(const CompanionMenuSnapshot& s) {
  using app::CompanionPermissionState;
  CompanionMenuLayout layout;
  layout.showsFinishSetup = !s.permissionsGranted();
  layout.screenRecordingGranted = s.screenRecording == CompanionPermissionState::granted;
  layout.screenRecordingProminent = !layout.screenRecordingGranted;
  layout.accessibilityGranted = s.accessibility == CompanionPermissionState::granted;
  // At most one of the two is prominent: with both missing it is Screen Recording, and once that
  // is granted it is Accessibility.
  layout.accessibilityProminent = !layout.accessibilityGranted && layout.screenRecordingGranted;

  layout.showsNoDevices = s.devices.empty();
  // A count of 2 gives "2 more in Settings"; 0 leaves the text unset.
  if (s.moreDeviceCount >= 1) layout.moreDevicesText = std::to_string(s.moreDeviceCount) + " more in Settings";
  layout.showsNewCodeRow = !s.pairingCode.has_value();
  layout.newCodeEnabled = s.canBeginPairing;

  // A configured updater leaves the note unset.
  if (!s.isUpdaterConfigured) {
    layout.updaterNote = s.hasUpdateFeedAddress ? "Updater disabled: feed and signature are not configured."
                                                : std::string(app::kUpdatesFromInstallerText);
  }
  layout.showsLoginItemApproval = s.openAtLoginAwaitsApproval;
  layout.checkForUpdatesEnabled = s.canCheckForUpdates;
  return layout;
}

}  // namespace tandrel::ui
