/*
 * Keeps the menu's snapshot in step with the app model and turns the menu's actions into calls on
 * that model. A change in an observed property, or word from the expiry watcher, leads to
 * rebuild(), which reads the whole model afresh, makes a snapshot and hands it to `apply_` if it
 * differs from the last. Actions don't touch the snapshot: they change the model, and the result
 * returns by the same path. setShown() starts the model's bootstrap and tells the watcher whether
 * the menu is on screen.
 */
#include "ui/menu/companion_menu_view.h"

#include <utility>
#include <variant>

#include "app/companion_configuration_store.h"
#include "app/companion_launch_at_login_controller.h"
#include "app/companion_permission_monitor.h"
#include "app/companion_update_controller.h"
#include "network/companion_listener.h"
#include "network/secure_pairing_coordinator.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/screen_capture_pipeline.h"
#include "ui/core/companion_menu_snapshot_builder.h"

namespace tandrel::ui {
namespace {

// `stopped` leaves the switch and shares the final return, so a value outside the listed kinds
// also reads as stopped.
CompanionMenuInputs::ListenerState listenerState(network::CompanionListenerState::Kind kind) {
  using Kind = network::CompanionListenerState::Kind;
  switch (kind) {
    case Kind::ready: return CompanionMenuInputs::ListenerState::ready;
    case Kind::failed: return CompanionMenuInputs::ListenerState::failed;
    case Kind::waitingForTailnet: return CompanionMenuInputs::ListenerState::waitingForTailnet;
    case Kind::starting: return CompanionMenuInputs::ListenerState::starting;
    case Kind::stopped: break;
  }
  return CompanionMenuInputs::ListenerState::stopped;
}

// A state that matches none of the three alternatives leaves the defaults of `in` as they are.
void readCapture(const runtime::ScreenCapturePipelineState& state, CompanionMenuInputs& in) {
  if (const auto* capturing = std::get_if<runtime::ScreenCapturePipelineCapturing>(&state)) {
    in.captureState = CompanionMenuInputs::CaptureState::capturing;
    in.capturedDisplayName = capturing->display.name;
  } else if (const auto* failed = std::get_if<runtime::ScreenCapturePipelineFailed>(&state)) {
    in.captureState = CompanionMenuInputs::CaptureState::failed;
    in.captureFailure = failed->message;
  } else if (std::holds_alternative<runtime::ScreenCapturePipelinePreparing>(state)) {
    in.captureState = CompanionMenuInputs::CaptureState::preparing;
  }
}

}  // namespace

// Copies the model's current values into a plain struct, so the snapshot builder needs no access
// to the model. The capture and the server runtime may be absent, and then their fields keep their
// defaults; the other parts are dereferenced unchecked and must exist.
CompanionMenuInputs readMenuInputs(app::CompanionAppModel& model) {
  CompanionMenuInputs in;
  in.isListenerEnabled = model.configurationStore().configuration()->isListenerEnabled;
  const network::CompanionListenerState& state = *model.listener()->state();
  in.listenerState = listenerState(state.kind);
  // The message is taken only in the failed state, so text belonging to another state can't show
  // up as a failure.
  if (state.kind == network::CompanionListenerState::Kind::failed) in.listenerFailure = state.message;
  in.isLocalNetworkDenied = *model.listener()->isLocalNetworkDenied();
  in.activeConnectionCount = static_cast<int>(*model.listener()->activeConnectionCount());
  // Read, not observed: a device's stream comes with a capture state change.
  if (const auto& runtime = model.secureRuntime()) {
    in.hasServerRuntime = true;
    in.streamLeaseIdle = runtime->streamLease().isIdle();
  }
  in.permissions = *model.permissions()->snapshot();
  if (model.capture()) readCapture(*model.capture()->state(), in);

  network::SecurePairingCoordinator& pairing = *model.pairing();
  in.hasIdentity = pairing.identity().has_value();
  in.isLoadingIdentity = *pairing.isLoadingIdentity();
  in.identityError = *pairing.identityError();
  for (const network::PairedClient& client : *pairing.pairedClients()) {
    in.pairedClients.push_back({client.fingerprint, client.name, client.pairedAt});
  }
  // Without an active invitation the field stays empty, which rebuild() passes on to the watcher
  // as nullopt.
  if (const auto& invitation = *pairing.activeInvitation()) {
    in.activeInvitation = CompanionMenuInputs::Invitation{invitation->id.text(), invitation->verificationCode,
                                                          invitation->expiresAt};
  }
  in.lastError = *model.lastError();
  in.launchAtLoginStatus = *model.launchAtLogin()->status();
  in.launchAtLoginError = *model.launchAtLogin()->lastError();
  in.canCheckForUpdates = *model.updates()->canCheckForUpdates();
  in.hasUpdateDriver = model.updates()->driver() != nullptr;
  in.hasUpdateFeedAddress = model.updates()->configuration().hasFeedAddress();
  return in;
}

// The executor and the clock are dereferenced here and must not be null. The first snapshot is
// applied before the constructor returns, so `apply` must already be usable.
CompanionMenuView::CompanionMenuView(app::CompanionAppModel& model, Environment environment, Apply apply)
    : model_(model),
      environment_(std::move(environment)),
      apply_(std::move(apply)),
      watcher_(*environment_.mainExecutor, *environment_.clock, [this] { rebuild(); }) {
  // While this is set rebuild() returns at once, so a notification during the subscriptions can't
  // publish a snapshot early. The single rebuild() at the end then covers the lot.
  subscribing_ = true;
  observe(model_.lastError());
  // readMenuInputs() doesn't read this value; the rebuild it triggers picks up things with no
  // subscription of their own, such as the server runtime.
  observe(model_.didBootstrap());
  observe(model_.configurationStore().configuration());
  observe(model_.permissions()->snapshot());
  observe(model_.pairing()->activeInvitation());
  observe(model_.pairing()->pairedClients());
  observe(model_.pairing()->identityError());
  observe(model_.pairing()->isLoadingIdentity());
  observe(model_.listener()->state());
  observe(model_.listener()->activeConnectionCount());
  observe(model_.listener()->isLocalNetworkDenied());
  observe(model_.updates()->canCheckForUpdates());
  observe(model_.launchAtLogin()->status());
  observe(model_.launchAtLogin()->lastError());
  if (model_.capture()) observe(model_.capture()->state());
  subscribing_ = false;
  rebuild();
}

void CompanionMenuView::rebuild() {
  if (subscribing_) return;
  CompanionMenuInputs inputs = readMenuInputs(model_);
  // The watcher must know the current invitation before it is asked for the expired ID below.
  // Expiry comes from time passing and not from a model change, which is why the watcher has its
  // own way into rebuild().
  watcher_.setInvitation(inputs.activeInvitation
                             ? std::optional(CompanionInvitationExpiryWatcher::Invitation{
                                   inputs.activeInvitation->id, inputs.activeInvitation->expiresAt})
                             : std::nullopt);
  inputs.expiredInvitationID = watcher_.expiredInvitationID();
  CompanionMenuSnapshot snapshot = makeMenuSnapshot(inputs, environment_.canonical);
  // hasSnapshot_ matters for the first pass: a first snapshot equal to the default-constructed one
  // would otherwise never be applied. Later, equal snapshots stop here and the widgets aren't
  // touched.
  if (hasSnapshot_ && snapshot == snapshot_) return;
  hasSnapshot_ = true;
  snapshot_ = std::move(snapshot);
  if (apply_) apply_(snapshot_);
}

void CompanionMenuView::setShown(bool shown) {
  // The Show event comes before the window is mapped; the bootstrap's round
  // trips and refreshes wait until the content is on screen, and what they
  // change reaches it as any other notification does.
  if (shown) {
    // The task may run after this view is gone. The weak pointer to lifetime_ then fails to lock,
    // and `this` is not used. The post happens on each showing, so bootstrap() has to cope with
    // repeated calls.
    environment_.mainExecutor->post([this, alive = std::weak_ptr<void>(lifetime_)] {
      if (alive.lock()) model_.bootstrap();
    });
  }
  // Not deferred like the bootstrap: the watcher learns of showing and hiding at once.
  watcher_.setShown(shown);
}

// Permissions can be changed outside the app while it is inactive, so they are read again on
// return; a difference arrives through the observed permissions snapshot.
void CompanionMenuView::applicationBecameActive() { model_.permissions()->refresh(); }

// The callbacks capture a bare `this`, so the view must outlive the widgets that hold them. They
// return nothing to the menu, whose rows follow the next snapshot.
CompanionMenuActions CompanionMenuView::actions() {
  CompanionMenuActions actions;
  actions.setListenerEnabled = [this](bool on) { model_.setListenerEnabled(on); };
  actions.setOpenAtLogin = [this](bool on) { model_.launchAtLogin()->setEnabled(on); };
  actions.openLoginItemsSettings = [] { app::openLoginItemsSettings(); };
  // One path with settings and the first-launch window: nothing prompts
  // here, so the request is the pane (none on this desktop) and a refresh.
  actions.requestScreenRecording = [this] {
    app::openInSystemSettings(app::CompanionPrivacyPane::screenRecording);
    model_.permissions()->refresh();
  };
  actions.requestAccessibility = [this] {
    app::openInSystemSettings(app::CompanionPrivacyPane::accessibility);
    model_.permissions()->refresh();
  };
  actions.beginPairing = [this] { model_.createPairingCode(); };
  // A refusal (a device holds the stream) comes back as the model's error.
  actions.stopLocalTest = [this] { model_.stopTestStream(); };
  // The result is dropped on purpose, as the action has no way to hand it to the menu.
  actions.checkForUpdates = [this] { (void)model_.updates()->checkForUpdates(); };
  actions.quit = [this] {
    // Looked up when the user quits, and an environment without a quit function makes this do
    // nothing.
    if (environment_.quit) environment_.quit();
  };
  return actions;
}

}  // namespace tandrel::ui
