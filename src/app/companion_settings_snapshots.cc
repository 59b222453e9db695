/*
 * Turns the settings snapshots into the words, flags and button states the tabs show. The
 * functions keep no state and read nothing beyond their arguments, so equal snapshots give equal
 * results. Where several conditions overlap, the order of the checks decides which one is shown.
 */
#include "app/companion_settings_snapshots.h"

#include <variant>

namespace tandrel::app {

bool opensAtLoginToggleIsOn(CompanionLaunchAtLoginStatus status) {
  return status == CompanionLaunchAtLoginStatus::enabled;
}

bool showsOpenLoginItems(CompanionLaunchAtLoginStatus status) {
  return status == CompanionLaunchAtLoginStatus::requiresApproval;
}

CompanionSettingsUpdatesRow updatesRow(const CompanionSettingsGeneralSnapshot& snapshot) {
  CompanionSettingsUpdatesRow row;
  if (!snapshot.updatesEnabled) {
    row.value = "Unavailable";
    row.showsDiagnostic = true;
  } else {
    row.value = snapshot.canCheckForUpdates ? "Ready" : "Starting\u2026";
    row.automaticToggleEnabled = true;
  }
  // Follows canCheckForUpdates alone, so the button stays off for as long as the row reads
  // "Starting…".
  row.checkNowEnabled = snapshot.canCheckForUpdates;
  row.showsDailyCheckCaption = snapshot.hasUpdateFeedAddress;
  return row;
}

std::string networkStatusText(const network::CompanionListenerState& state) {
  // Addresses are listed only while ready; any other state speaks through its own text.
  if (state.kind != network::CompanionListenerState::Kind::ready) return state.statusText();
  std::string text = "Reachable at ";
  for (std::size_t i = 0; i < state.addresses.size(); ++i) {
    if (i > 0) text += ", ";
    text += state.addresses[i];
  }
  return text + " \u00B7 Tailscale only";
}

std::string groupedCount(std::int64_t count) {
  // Digits of the magnitude, computed unsigned so the lowest value works.
  const bool negative = count < 0;
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string digits = std::to_string(magnitude);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left form whole groups of three. For 1234567 that is before
    // index 1 (six left) and index 4 (three left), giving "1,234,567". The i > 0 test keeps 123456
    // from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return negative ? "-" + grouped : grouped;
}

std::string videoStatusText(const CompanionSettingsVideoSnapshot& snapshot) {
  // The capture state is tested first; isRemoteStream changes the wording only while capturing.
  if (const auto* capturing = std::get_if<capture::ScreenCapturePipelineCapturing>(&snapshot.captureState)) {
    return snapshot.isRemoteStream ? "Streaming to a device \u00B7 " + capturing->display.name
                                   : "Running \u00B7 " + capturing->display.summary();
  }
  if (const auto* failed = std::get_if<capture::ScreenCapturePipelineFailed>(&snapshot.captureState)) {
    return "Error \u00B7 " + failed->message;
  }
  if (std::holds_alternative<capture::ScreenCapturePipelineIdle>(snapshot.captureState)) return "Stopped";
  return "Preparing\u2026";
}

CompanionSettingsTestButton videoTestButton(const CompanionSettingsVideoSnapshot& snapshot) {
  // A device's stream takes precedence over the capture state and yields the default button, kind
  // none and disabled, so the test controls cannot act on it. Stop is enabled whatever canRunTest
  // says, which matters only for starting.
  if (snapshot.isRemoteStream) return {};
  if (std::holds_alternative<capture::ScreenCapturePipelineCapturing>(snapshot.captureState)) {
    return {CompanionSettingsTestButton::Kind::stop, true};
  }
  return {CompanionSettingsTestButton::Kind::run, snapshot.canRunTest};
}

std::string fingerprintText(const CompanionSettingsSecuritySnapshot& snapshot) {
  // A known fingerprint wins even while the identity is still loading.
  if (snapshot.fingerprint) return *snapshot.fingerprint;
  return snapshot.isLoadingIdentity ? "Initializing\u2026" : "Unavailable";
}

CompanionSettingsPermissionTrailing settingsPermissionTrailing(const std::string& title,
                                                               CompanionPermissionState state) {
  if (state == CompanionPermissionState::granted) return {false, "Granted", "", "checkmark.circle.fill"};
  return {true, "Allow", "Allow " + title, "exclamationmark.circle.fill"};
}

// 1,999,999 gives 1 and 999,999 gives 0, which lies below the bitrate stepper's minimum of 1.
std::int64_t seededBitrateMegabits(std::int64_t bitrate) { return bitrate / 1'000'000; }

}  // namespace tandrel::app
