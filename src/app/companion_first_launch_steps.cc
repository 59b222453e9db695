#include "app/companion_first_launch_steps.h"

namespace tandrel::app {

std::string FirstLaunchStepPhase::accessibilityValue() const {
  switch (kind) {
    case Kind::upcoming:
      return "Not started";
    case Kind::current:
      return "Current";
    case Kind::done:
      return "Done";
  }
  return {};
}

namespace {

// Sent to a pane whose permission no blocker was reported for: screen
// capture needs an X display that answers, Accessibility also XTEST. A
// display that answers for capture but not for input lacks XTEST;
// otherwise (Wayland, or no display) the session is what is missing.
CompanionPermissionBlocker likelyBlocker(const FirstLaunchSnapshot& snapshot, CompanionPrivacyPane pane) {
  if (pane == CompanionPrivacyPane::accessibility && snapshot.screenRecording == CompanionPermissionState::granted)
    return CompanionPermissionBlocker::noXTest;
  return CompanionPermissionBlocker::noXDisplay;
}

}  // namespace

std::string firstLaunchStepAccessibilityLabel(int number) { return "Step " + std::to_string(number) + " of 3"; }

FirstLaunchPermissionStep firstLaunchPermissionStep(const FirstLaunchSnapshot& snapshot, int index) {
  const bool screen = index == 0;
  const std::string plainTitle = screen ? "Screen Recording" : "Accessibility";
  FirstLaunchPermissionStep step;
  step.pane = screen ? CompanionPrivacyPane::screenRecording : CompanionPrivacyPane::accessibility;
  step.identifier = screen ? first_launch_id::kScreenRecording : first_launch_id::kAccessibility;
  step.granted = (screen ? snapshot.screenRecording : snapshot.accessibility) == CompanionPermissionState::granted;
  const int number = index + 1;
  if (step.granted) {
    step.phase = {FirstLaunchStepPhase::Kind::done, number};
    step.title = plainTitle;
    return step;
  }
  const bool current = snapshot.currentStepIndex() == index;
  step.phase = {current ? FirstLaunchStepPhase::Kind::current : FirstLaunchStepPhase::Kind::upcoming, number};
  step.title = "Allow " + plainTitle;
  step.detail = screen ? "So your iPad or iPhone can see this computer\u2019s screen."
                       : "So you can click and type on this computer from your device.";
  step.prominent = current;
  const auto& blocker = screen ? snapshot.screenRecordingBlocker : snapshot.accessibilityBlocker;
  if (blocker) {
    step.waitingLine = permissionBlockerLine(step.pane, *blocker);
  } else if (snapshot.pendingPermission == step.pane) {
    step.waitingLine = permissionBlockerLine(step.pane, likelyBlocker(snapshot, step.pane));
    step.waitingSpinner = true;
  }
  return step;
}

}  // namespace tandrel::app
