/*
 * Derives what the first-launch window draws from the app model. The model's state is first copied
 * into plain inputs, one pairing state is chosen from those inputs alone, and the snapshot joins
 * it with the permissions. The actions lead the other way: they change the model, and the effect
 * shows in the next snapshot built.
 */
#include "app/companion_first_launch_snapshot.h"

#include "app/companion_app_model.h"
#include "app/companion_configuration_store.h"
#include "app/companion_permission_monitor.h"
#include "network/companion_listener.h"
#include "network/secure_pairing_coordinator.h"

namespace tandrel::app {

// Screen Recording is tested first, so the index is 0 while it is required, even if Accessibility
// is already granted.
int FirstLaunchSnapshot::currentStepIndex() const {
  if (screenRecording == CompanionPermissionState::required) return 0;
  if (accessibility == CompanionPermissionState::required) return 1;
  return 2;
}

std::string FirstLaunchSnapshot::subtitle() const {
  // Pairing is the one step added to the count: two required permissions make three steps, one
  // makes two, and none leaves only pairing.
  const int required = (screenRecording == CompanionPermissionState::required ? 1 : 0) +
                       (accessibility == CompanionPermissionState::required ? 1 : 0);
  switch (required) {
    case 2:
      return "Three steps, about a minute.";
    case 1:
      return "Two steps left.";
    default:
      return "Last step: pair your iPad or iPhone.";
  }
}

bool FirstLaunchSnapshot::differsOnlyInCode(const FirstLaunchSnapshot& other) const {
  using Kind = Pairing::Kind;
  // Kinds that show no code return false here, even when the two snapshots are equal.
  if (pairing.kind != other.pairing.kind || (pairing.kind != Kind::code && pairing.kind != Kind::qr)) return false;
  // Overwriting the code and image in a copy leaves the memberwise comparison to judge the rest,
  // so a member added to the snapshot later counts as a difference without a change here. Two
  // equal snapshots showing a code also return true.
  FirstLaunchSnapshot same = other;
  same.pairing.code = pairing.code;
  same.pairing.image = pairing.image;
  return same == *this;
}

FirstLaunchSnapshot::Pairing firstLaunchPairingState(const FirstLaunchPairingInputs& inputs) {
  using Pairing = FirstLaunchSnapshot::Pairing;
  using Kind = Pairing::Kind;
  // A pending restart wins over missing permissions: with both, the state is restarting, not
  // locked.
  if (!inputs.permissionsReady || inputs.restartPending) {
    return Pairing::of(inputs.restartPending ? Kind::restarting : Kind::locked);
  }
  if (!inputs.isListenerEnabled) return Pairing::of(Kind::serviceOff);
  // Only a ready listener goes on to the invitation rules below; the other states each return
  // their own answer, so no code shows while devices cannot connect.
  switch (inputs.listener.kind) {
    case network::CompanionListenerState::Kind::failed:
      return Pairing::failed(inputs.listener.message);
    case network::CompanionListenerState::Kind::waitingForTailnet:
      return Pairing::of(Kind::tailscaleRequired);
    case network::CompanionListenerState::Kind::stopped:
    case network::CompanionListenerState::Kind::starting:
      return Pairing::of(Kind::starting);
    case network::CompanionListenerState::Kind::ready:
      break;
  }
  // A QR drawn for an invitation that is no longer the active one never shows.
  if (inputs.drawnQR && inputs.activeInvitation && inputs.drawnQR->content.invitationID == inputs.activeInvitation->id) {
    const auto& content = inputs.drawnQR->content;
    return Pairing::qr({content.verificationCode, content.expiresAt}, inputs.drawnQR->image);
  }
  // Reached without a QR or with an outdated one. Since the QR rule comes first, a current QR
  // shows whether or not the code was revealed; a revealed code without an invitation shows as
  // loading until one is active.
  if (inputs.codeRevealed) {
    if (!inputs.activeInvitation) return Pairing::of(Kind::codeLoading);
    return Pairing::showing({inputs.activeInvitation->verificationCode, inputs.activeInvitation->expiresAt});
  }
  return Pairing::of(Kind::codeHidden);
}

// Copies each value, so the decision works on one fixed set even if the model changes afterwards.
// The listener and the pairing coordinator must exist, as both are dereferenced unchecked.
FirstLaunchPairingInputs readFirstLaunchPairingInputs(CompanionAppModel& model) {
  FirstLaunchPairingInputs inputs;
  inputs.permissionsReady = model.permissionsReady();
  inputs.restartPending = model.restartPending();
  inputs.isListenerEnabled = model.configurationStore().current().isListenerEnabled;
  inputs.listener = *model.listener()->state();
  inputs.drawnQR = *model.firstLaunchPairingQR();
  inputs.activeInvitation = *model.pairing()->activeInvitation();
  inputs.codeRevealed = *model.firstLaunchCodeRevealed();
  return inputs;
}

FirstLaunchSnapshot makeFirstLaunchSnapshot(CompanionAppModel& model) {
  auto& permissions = *model.permissions();
  FirstLaunchSnapshot snapshot;
  // A grant that only takes effect after a relaunch counts as granted here.
  snapshot.screenRecording = *permissions.screenRecordingAwaitsRelaunch() ? CompanionPermissionState::granted
                                                                          : permissions.snapshot()->screenRecording;
  snapshot.accessibility = permissions.snapshot()->accessibility;
  // The state above may say granted while the permission snapshot still says required, so the
  // blocker is taken only when the adjusted state is required. Accessibility needs no such test,
  // as its state and blocker come from the same snapshot.
  if (snapshot.screenRecording == CompanionPermissionState::required)
    snapshot.screenRecordingBlocker = permissions.snapshot()->screenRecordingBlocker;
  snapshot.accessibilityBlocker = permissions.snapshot()->accessibilityBlocker;
  snapshot.pendingPermission = *model.firstLaunchPendingPermission();
  // Pairing is decided from the model's own readiness and restart flags, not from the permission
  // states set above.
  snapshot.pairing = firstLaunchPairingState(readFirstLaunchPairingInputs(model));
  snapshot.pairingError = *model.firstLaunchPairingError();
  snapshot.opensAtLogin = *model.firstLaunchOpensAtLogin();
  return snapshot;
}

FirstLaunchActions makeFirstLaunchActions(const std::shared_ptr<CompanionAppModel>& model) {
  // A strong pointer here would let the window's callbacks keep the model alive. Each callback
  // locks it just for its own call, so the model cannot disappear halfway through.
  std::weak_ptr<CompanionAppModel> weak = model;
  FirstLaunchActions actions;
  actions.allow = [weak](CompanionPrivacyPane pane) {
    if (auto living = weak.lock()) living->requestPermission(pane);
  };
  actions.showPairingCode = [weak] {
    // Sets only the flag; the pairing rules then turn it into a shown code or a loading state.
    if (auto living = weak.lock()) living->firstLaunchCodeRevealed() = true;
  };
  actions.setOpensAtLogin = [weak](bool enabled) {
    if (auto living = weak.lock()) living->firstLaunchOpensAtLogin() = enabled;
  };
  return actions;
}

}  // namespace tandrel::app
