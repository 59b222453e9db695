#pragma once

#include <optional>

#include "app/companion_permission_snapshot.h"
#include "base/user_defaults.h"

namespace tandrel::app {

// Keys of the first-launch flow in the standard defaults.
inline constexpr std::string_view kPermissionFlowStartedAtKey = "setup.permissionFlowStartedAt";  // Date
inline constexpr std::string_view kScreenRecordingRequestedKey = "setup.screenRecordingRequested";  // Bool
inline constexpr std::string_view kSelfRestartedAtKey = "setup.selfRestartedAt";                    // Date

// At most one self-restart within this time.
inline constexpr std::chrono::seconds kSelfRestartSpacing{300};
// A restart within this time of the last permission step resumes the wizard.
inline constexpr std::chrono::seconds kPermissionFlowResumeWindow{600};

// True when `stored` (the value under kSelfRestartedAtKey) is a date less
// than 300 s before `now`; a date in the future counts as recent. Anything
// else, or nothing, is not recent.
bool restartedRecently(const std::optional<base::DefaultsValue>& stored, base::Date now);

// Screen Recording usable (granted, or granted to a new process) and
// Accessibility granted.
bool permissionsReady(const CompanionPermissionSnapshot& snapshot, bool screenRecordingAwaitsRelaunch);

// What one wizard step reads.
struct PermissionFlowInputs {
  CompanionPermissionSnapshot snapshot;
  bool screenRecordingAwaitsRelaunch = false;
  std::optional<CompanionPrivacyPane> pendingStep;
  bool streamLeaseIdle = true;  // no runtime, or no device streaming
  bool restartedRecently = false;
  bool didRequestSelfRestart = false;
};

// Only a new process can use the grants, no device streams, and this
// process has asked for the restart or none happened recently.
bool restartPending(const PermissionFlowInputs& inputs);

// What one wizard step does; the model applies it in this order.
struct PermissionFlowEffects {
  bool openAccessibilityPane = false;
  enum class PendingStep { unchanged, cleared, accessibility };
  PendingStep pendingStep = PendingStep::unchanged;
  bool storePermissionFlowStartedAt = false;
  bool removePermissionFlowStartedAt = false;
  bool terminateSystemSettings = false;
  // didRequestSelfRestart = true, store kSelfRestartedAtKey, relaunch, and
  // when the relaunch started, quit.
  bool selfRestart = false;

  bool operator==(const PermissionFlowEffects&) const = default;
};

// One step of the permission wizard: from Screen Recording on to
// Accessibility, and when both are in place, the pending step cleared and,
// when only a new process can use Screen Recording, a self-restart unless a
// device streams or one happened recently.
PermissionFlowEffects advancePermissionFlow(const PermissionFlowInputs& inputs);

}  // namespace tandrel::app
