#pragma once

#include <cstdint>
#include <string_view>

namespace tandrel::app {

enum class CompanionPermissionState : std::uint8_t { granted, required };

// "granted" or "required".
std::string_view rawValue(CompanionPermissionState state);

// The two permissions as one process sees them.
struct CompanionPermissionSnapshot {
  CompanionPermissionState screenRecording = CompanionPermissionState::required;
  CompanionPermissionState accessibility = CompanionPermissionState::required;

  bool allGranted() const {
    return screenRecording == CompanionPermissionState::granted && accessibility == CompanionPermissionState::granted;
  }
  bool operator==(const CompanionPermissionSnapshot&) const = default;
};

// The permission a first-launch step or a window action concerns.
enum class CompanionPrivacyPane : std::uint8_t { screenRecording, accessibility };

// "screenRecording" or "accessibility".
std::string_view rawValue(CompanionPrivacyPane pane);

// The desktop has no settings pane for either permission: logs once per
// process and opens nothing.
void openInSystemSettings(CompanionPrivacyPane pane);

// The desktop has no settings application to ask to quit: logs once per
// process and does nothing.
void terminateSystemSettings();

}  // namespace tandrel::app
