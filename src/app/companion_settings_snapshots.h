#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/companion_launch_at_login_servicing.h"
#include "app/companion_permission_snapshot.h"
#include "capture/screen_capture_pipeline_state.h"
#include "network/companion_listener_state.h"
#include "network/paired_client.h"

namespace tandrel::app {

// What each settings tab shows, rebuilt on every change and compared field
// by field so that an unchanged snapshot touches no widget.
struct CompanionSettingsGeneralSnapshot {
  CompanionLaunchAtLoginStatus launchAtLogin = CompanionLaunchAtLoginStatus::disabled;
  std::optional<std::string> launchAtLoginError;
  bool updatesEnabled = false;
  bool canCheckForUpdates = false;
  bool checksAutomatically = false;
  std::string updatesDiagnostic;
  bool hasUpdateFeedAddress = false;  // the bundle information names a feed
  bool operator==(const CompanionSettingsGeneralSnapshot&) const = default;
};

struct CompanionSettingsNetworkSnapshot {
  bool allowsConnections = false;
  network::CompanionListenerState listenerState;
  std::int64_t refusedConnections = 0;
  std::optional<std::string> applyError;
  bool operator==(const CompanionSettingsNetworkSnapshot&) const = default;
};

struct CompanionSettingsVideoSnapshot {
  capture::ScreenCapturePipelineState captureState;
  bool isRemoteStream = false;
  bool canRunTest = false;
  bool operator==(const CompanionSettingsVideoSnapshot&) const = default;
};

struct CompanionSettingsSecuritySnapshot {
  std::optional<std::string> fingerprint;
  bool isLoadingIdentity = false;
  std::vector<network::PairedClient> pairedDevices;
  // Devices being forgotten: listed, their row shown going, until their key
  // is deleted.
  std::set<std::string> forgettingDevices;
  bool operator==(const CompanionSettingsSecuritySnapshot&) const = default;
};

// General tab (the status text is launchAtLoginStatusText).
bool opensAtLoginToggleIsOn(CompanionLaunchAtLoginStatus status);
bool showsOpenLoginItems(CompanionLaunchAtLoginStatus status);

struct CompanionSettingsUpdatesRow {
  std::string value;  // "Unavailable", "Ready" or "Starting…"
  bool automaticToggleEnabled = false;
  bool checkNowEnabled = false;
  bool showsDiagnostic = false;
  // "Checks once a day…", untrue of a copy without a feed.
  bool showsDailyCheckCaption = false;
  bool operator==(const CompanionSettingsUpdatesRow&) const = default;
};
CompanionSettingsUpdatesRow updatesRow(const CompanionSettingsGeneralSnapshot& snapshot);

// Network tab: "Reachable at …" while ready, the listener's line otherwise.
std::string networkStatusText(const network::CompanionListenerState& state);
// Grouped by thousands with "," whatever the process locale says.
std::string groupedCount(std::int64_t count);

// Video tab.
std::string videoStatusText(const CompanionSettingsVideoSnapshot& snapshot);
struct CompanionSettingsTestButton {
  enum class Kind : std::uint8_t { none, stop, run };
  Kind kind = Kind::none;
  bool enabled = false;
  bool operator==(const CompanionSettingsTestButton&) const = default;
};
CompanionSettingsTestButton videoTestButton(const CompanionSettingsVideoSnapshot& snapshot);

// Security tab.
std::string fingerprintText(const CompanionSettingsSecuritySnapshot& snapshot);

// Permissions tab: the private row's trailing part.
struct CompanionSettingsPermissionTrailing {
  bool showsAllow = true;       // else the "Granted" value
  std::string text;             // "Allow" or "Granted"
  std::string accessibleName;   // "Allow <title>" for the button
  std::string symbol;           // the leading symbol's name
  bool operator==(const CompanionSettingsPermissionTrailing&) const = default;
};
CompanionSettingsPermissionTrailing settingsPermissionTrailing(const std::string& title,
                                                               CompanionPermissionState state);

// Whole megabits of a stored bitrate, truncated toward zero.
std::int64_t seededBitrateMegabits(std::int64_t bitrate);

}  // namespace tandrel::app
