/*
 * Decides the permission wizard's next move from its inputs alone and returns it as data for the
 * caller to apply. A step either moves on to Accessibility, changes nothing, or finishes the flow,
 * possibly with a self-restart.
 */
#include "app/companion_permission_flow.h"

namespace tandrel::app {
namespace {

// A grant that only a new process can use counts too, since the user has nothing left to allow for
// it.
bool screenRecordingUsable(const CompanionPermissionSnapshot& snapshot, bool awaitsRelaunch) {
  return awaitsRelaunch || snapshot.screenRecording == CompanionPermissionState::granted;
}

}  // namespace

bool restartedRecently(const std::optional<base::DefaultsValue>& stored, base::Date now) {
  if (!stored) return false;
  const base::Date* restarted = std::get_if<base::Date>(&*stored);
  if (!restarted) return false;
  // With the 300 s spacing, 299 s ago is recent and 300 s ago is not.
  return now - *restarted < kSelfRestartSpacing;
}

bool permissionsReady(const CompanionPermissionSnapshot& snapshot, bool screenRecordingAwaitsRelaunch) {
  return screenRecordingUsable(snapshot, screenRecordingAwaitsRelaunch) &&
         snapshot.accessibility == CompanionPermissionState::granted;
}

bool restartPending(const PermissionFlowInputs& inputs) {
  // A self-restart stores its own time, which then reads as recent; `didRequestSelfRestart` keeps
  // that restart pending.
  return permissionsReady(inputs.snapshot, inputs.screenRecordingAwaitsRelaunch) &&
         inputs.screenRecordingAwaitsRelaunch && inputs.streamLeaseIdle &&
         (inputs.didRequestSelfRestart || !inputs.restartedRecently);
}

PermissionFlowEffects advancePermissionFlow(const PermissionFlowInputs& inputs) {
  PermissionFlowEffects effects;
  const bool usable = screenRecordingUsable(inputs.snapshot, inputs.screenRecordingAwaitsRelaunch);
  const bool accessibilityMissing = inputs.snapshot.accessibility == CompanionPermissionState::required;
  // Once the pending step has become accessibility this no longer matches, so later passes don't
  // open the pane again.
  if (usable && inputs.pendingStep == CompanionPrivacyPane::screenRecording && accessibilityMissing) {
    effects.openAccessibilityPane = true;
    effects.pendingStep = PermissionFlowEffects::PendingStep::accessibility;
    effects.storePermissionFlowStartedAt = true;
    return effects;
  }
  if (!usable || accessibilityMissing) return effects;
  if (inputs.pendingStep) {
    effects.pendingStep = PermissionFlowEffects::PendingStep::cleared;
    effects.removePermissionFlowStartedAt = true;
    effects.terminateSystemSettings = true;
  }
  // The cleanup above doesn't wait for the restart, so a pass after the stream ends can still
  // request it with no step pending.
  if (!inputs.screenRecordingAwaitsRelaunch || !inputs.streamLeaseIdle || inputs.restartedRecently) return effects;
  effects.selfRestart = true;
  return effects;
}

}  // namespace tandrel::app
