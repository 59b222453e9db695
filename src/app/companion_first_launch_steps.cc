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

// Screen capture needs an X display that answers; Accessibility also needs
// XTEST. A display that answers for capture but not for input lacks XTEST;
// otherwise (Wayland, or no display) the session is what is missing.
std::string waitingLine(const FirstLaunchSnapshot& snapshot, CompanionPrivacyPane pane) {
  if (pane == CompanionPrivacyPane::screenRecording) return first_launch_text::kWaitingForX11Screen;
  return snapshot.screenRecording == CompanionPermissionState::granted ? first_launch_text::kWaitingForXTest
                                                                       : first_launch_text::kWaitingForX11Input;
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
  if (snapshot.pendingPermission == step.pane) step.waitingLine = waitingLine(snapshot, step.pane);
  return step;
}

}  // namespace tandrel::app
