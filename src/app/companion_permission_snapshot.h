#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel::app {

enum class CompanionPermissionState : std::uint8_t { granted, required };

// "granted" or "required".
std::string_view rawValue(CompanionPermissionState state);

// What keeps a required permission from being granted in this session at
// all, so that nothing the user allows here changes it.
enum class CompanionPermissionBlocker : std::uint8_t { waylandSession, noXDisplay, noXTest };

// The two permissions as one process sees them, each required one with what
// blocks it where the session cannot grant it.
struct CompanionPermissionSnapshot {
  CompanionPermissionState screenRecording = CompanionPermissionState::required;
  CompanionPermissionState accessibility = CompanionPermissionState::required;
  std::optional<CompanionPermissionBlocker> screenRecordingBlocker;
  std::optional<CompanionPermissionBlocker> accessibilityBlocker;

  bool allGranted() const {
    return screenRecording == CompanionPermissionState::granted && accessibility == CompanionPermissionState::granted;
  }
  bool operator==(const CompanionPermissionSnapshot&) const = default;
};

// The permission a first-launch step or a window action concerns.
enum class CompanionPrivacyPane : std::uint8_t { screenRecording, accessibility };

// "screenRecording" or "accessibility".
std::string_view rawValue(CompanionPrivacyPane pane);

// The line that tells the user what this session lacks for `pane`, and what
// to change instead.
std::string permissionBlockerLine(CompanionPrivacyPane pane, CompanionPermissionBlocker blocker);

// The desktop has no settings pane for either permission: logs once per
// process and opens nothing.
void openInSystemSettings(CompanionPrivacyPane pane);

// The desktop has no settings application to ask to quit: logs once per
// process and does nothing.
void terminateSystemSettings();

}  // namespace tandrel::app
