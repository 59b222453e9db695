#pragma once

#include <optional>
#include <string>

#include "app/companion_first_launch_snapshot.h"

namespace tandrel::app {

// Where a step stands; the number is the step's (1 to 3).
struct FirstLaunchStepPhase {
  enum class Kind { upcoming, current, done };
  Kind kind = Kind::upcoming;
  int number = 1;

  // "Not started", "Current" or "Done".
  std::string accessibilityValue() const;
  bool operator==(const FirstLaunchStepPhase&) const = default;
};

// "Step n of 3": the total is always 3.
std::string firstLaunchStepAccessibilityLabel(int number);

// What one permission card draws (step 1: Screen Recording, step 2:
// Accessibility).
struct FirstLaunchPermissionStep {
  CompanionPrivacyPane pane = CompanionPrivacyPane::screenRecording;
  std::string identifier;  // of the card; its waiting line adds ".waiting"
  FirstLaunchStepPhase phase;
  bool granted = false;
  std::string title;                  // "Screen Recording", or "Allow Screen Recording" while required
  std::optional<std::string> detail;  // while required
  bool prominent = false;             // the "Allow…" button while the step is current
  // What this session lacks: while required and either blocked here (from
  // the start, without a spinner: nothing is pending) or the pane the user
  // was sent to (with a spinner).
  std::optional<std::string> waitingLine;
  bool waitingSpinner = false;

  bool operator==(const FirstLaunchPermissionStep&) const = default;
};

// Index 0 or 1.
FirstLaunchPermissionStep firstLaunchPermissionStep(const FirstLaunchSnapshot& snapshot, int index);

namespace first_launch_text {
inline constexpr const char* kWindowTitle = "Welcome to Tandrel Companion";
inline constexpr const char* kHeading = "Set up this computer";
inline constexpr const char* kGranted = "Granted";
inline constexpr const char* kAllowButton = "Allow\u2026";
inline constexpr const char* kPairTitle = "Pair your iPad or iPhone";
inline constexpr const char* kPairingLocked = "Pairing starts here once both permissions are allowed.";
inline constexpr const char* kCodeCaption = "Enter this code in Tandrel";
inline constexpr const char* kQRCodeCaption = "Or enter this code in Tandrel";
inline constexpr const char* kScanInstruction =
    "Scan this code with the camera on your iPad or iPhone, then open it in Tandrel.";
inline constexpr const char* kRestarting = "Restarting Tandrel Companion. This takes a few seconds.";
inline constexpr const char* kStarting = "Starting\u2026";
inline constexpr const char* kServiceOff =
    "Connections are off. Turn on \u201CAllow connections\u201D in the Tandrel Companion menu to pair a device.";
inline constexpr const char* kTailscaleExtra = "Pairing starts here as soon as Tailscale connects.";
inline constexpr const char* kCodeHidden =
    "If an agent is setting up this computer, wait for its next step. Otherwise, show your pairing code.";
inline constexpr const char* kShowCode = "Show pairing code";
inline constexpr const char* kOpenAtLogin = "Open Tandrel Companion at login";
inline constexpr const char* kNote =
    "Your iPad or iPhone can only reach this computer while the Companion is running. This computer then shows up in "
    "Tandrel by itself.";
}  // namespace first_launch_text

namespace first_launch_id {
inline constexpr const char* kScreenRecording = "companion.firstLaunch.screenRecording";
inline constexpr const char* kAccessibility = "companion.firstLaunch.accessibility";
inline constexpr const char* kPairingLocked = "companion.firstLaunch.pairingLocked";
inline constexpr const char* kRestarting = "companion.firstLaunch.restarting";
inline constexpr const char* kTailscaleRequired = "companion.firstLaunch.tailscaleRequired";
inline constexpr const char* kShowCode = "companion.firstLaunch.showCode";
inline constexpr const char* kQR = "companion.firstLaunch.qr";
inline constexpr const char* kCode = "companion.firstLaunch.code";
inline constexpr const char* kOpenAtLogin = "companion.firstLaunch.openAtLogin";
}  // namespace first_launch_id

}  // namespace tandrel::app
