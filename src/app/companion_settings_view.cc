/*
 * Connects the settings window to the model and its components. Notifications from the observed
 * values all reach one change callback, after which the window can ask for fresh snapshots; these
 * are built from current values on each call and not cached. Actions go the other way, either
 * straight to the model or through the seams. Only the edited fields, the licenses flag and the
 * last network apply error live here, so the methods that change the latter two announce it
 * themselves.
 */
#include "app/companion_settings_view.h"

#include "app/companion_configuration_store.h"
#include "app/companion_launch_at_login_controller.h"
#include "app/companion_permission_monitor.h"
#include "app/companion_update_controller.h"
#include "network/companion_listener.h"
#include "network/secure_pairing_coordinator.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::app {

CompanionSettingsSeams desktopSettingsSeams(std::weak_ptr<CompanionAppModel> model) {
  CompanionSettingsSeams seams;
  seams.openLoginItems = [] { openLoginItemsSettings(); };
  seams.requestScreenRecording = [] { openInSystemSettings(CompanionPrivacyPane::screenRecording); };
  seams.requestAccessibility = [] { openInSystemSettings(CompanionPrivacyPane::accessibility); };
  // The closure holds the model weakly, so keeping the seams does not prolong the model's life;
  // once it is gone, the call does nothing.
  seams.startTestStream = [model] {
    if (auto living = model.lock()) living->startTestStream();
  };
  seams.stopTestStream = [model] {
    if (auto living = model.lock()) living->stopTestStream();
  };
  return seams;
}

CompanionSettingsView::CompanionSettingsView(std::shared_ptr<CompanionAppModel> model, CompanionSettingsSeams seams)
    : model_(std::move(model)), seams_(std::move(seams)) {
  const CompanionConfiguration& stored = model_->configurationStore().current();
  bonjourName = stored.bonjourName;
  portText = std::to_string(stored.listenPort);
  framesPerSecond = stored.preferredFramesPerSecond;
  // The stored bitrate is in bits per second while the edited one is in whole megabits, so any
  // fraction is dropped here.
  bitrateMbps = seededBitrateMegabits(stored.videoBitrate);

  // The configuration store is observed too, so an outside edit of the
  // listener switch shows without waiting for another notification.
  observe(model_->lastError());
  observe(model_->didBootstrap());
  observe(model_->configurationStore().configuration());
  observe(model_->permissions()->snapshot());
  observe(model_->pairing()->pairedClients());
  observe(model_->pairing()->isLoadingIdentity());
  observe(model_->pairing()->forgettingClients());
  observe(model_->listener()->state());
  observe(model_->listener()->rejectedConnectionCount());
  observe(model_->updates()->canCheckForUpdates());
  observe(model_->updates()->automaticallyChecksForUpdates());
  observe(model_->launchAtLogin()->status());
  observe(model_->launchAtLogin()->lastError());
  observe(model_->capture()->state());
  // A device's stream may end after its capture stopped, so the lease is
  // observed too.
  observe(model_->streamLeaseIdle());
}

template <class T>
void CompanionSettingsView::observe(const base::Published<T>& published) {
  // The callback captures this, which is why the view cannot be copied. The subscriptions are the
  // last member declared, so they are destroyed before the callback and the model they rely on.
  subscriptions_.push_back(published.subscribe([this](const T&) { changed(); }));
}

void CompanionSettingsView::changed() {
  // The callback is empty until setOnChange is called, and calling an empty std::function would
  // throw.
  if (onChange_) onChange_();
}

CompanionSettingsGeneralSnapshot CompanionSettingsView::generalSnapshot() const {
  auto& updates = *model_->updates();
  // The values are matched to the snapshot's fields by position, so the order here must follow the
  // struct; several neighbours are bools, and swapping them would still compile.
  return {
      *model_->launchAtLogin()->status(),
      *model_->launchAtLogin()->lastError(),
      updates.driver() != nullptr,
      *updates.canCheckForUpdates(),
      *updates.automaticallyChecksForUpdates(),
      updates.configuration().diagnosticText(),
      updates.configuration().hasFeedAddress(),
  };
}

CompanionSettingsNetworkSnapshot CompanionSettingsView::networkSnapshot() const {
  auto& listener = *model_->listener();
  return {
      model_->configurationStore().current().isListenerEnabled,
      *listener.state(),
      *listener.rejectedConnectionCount(),
      networkApplyError_,
  };
}

CompanionPermissionSnapshot CompanionSettingsView::permissionsSnapshot() const {
  return *model_->permissions()->snapshot();
}

CompanionSettingsVideoSnapshot CompanionSettingsView::videoSnapshot() const {
  return {
      *model_->capture()->state(),
      !*model_->streamLeaseIdle(),
      permissionsSnapshot().screenRecording == CompanionPermissionState::granted,
  };
}

CompanionSettingsSecuritySnapshot CompanionSettingsView::securitySnapshot() const {
  auto& pairing = *model_->pairing();
  std::optional<std::string> fingerprint;
  // Without an identity the fingerprint stays empty, and fingerprintText then uses the loading
  // flag to choose between "Initializing…" and "Unavailable".
  if (pairing.identity()) fingerprint = pairing.identity()->fingerprint();
  return {std::move(fingerprint), *pairing.isLoadingIdentity(), *pairing.pairedClients(),
          *pairing.forgettingClients()};
}

void CompanionSettingsView::contentShown() { model_->bootstrap(); }

void CompanionSettingsView::generalTabShown() {
  model_->updates()->refresh();
  model_->launchAtLogin()->refresh();
}

void CompanionSettingsView::setOpensAtLogin(bool enabled) { model_->launchAtLogin()->setEnabled(enabled); }

void CompanionSettingsView::openLoginItems() {
  if (seams_.openLoginItems) seams_.openLoginItems();
}

void CompanionSettingsView::setChecksAutomatically(bool enabled) {
  // The controller does nothing without a driver, and refreshes with one.
  model_->updates()->setAutomaticallyChecksForUpdates(enabled);
}

void CompanionSettingsView::checkForUpdates() { (void)model_->updates()->checkForUpdates(); }

void CompanionSettingsView::showLicenses() {
  // This flag is a plain member that nothing observes, so the change has to be announced by hand.
  showsThirdPartyLicenses = true;
  changed();
}

void CompanionSettingsView::setAllowsConnections(bool enabled) { model_->setListenerEnabled(enabled); }

void CompanionSettingsView::applyNetworkSettings() {
  model_->applyNetworkSettings(bonjourName, portText);
  // The outcome is read from the model's last error right after the call. Keeping a copy ties the
  // message to this attempt, so a later error from elsewhere does not replace it on the network
  // tab.
  networkApplyError_ = *model_->lastError();
  // On success the fields are seeded again, so they show what the store now holds. After an error
  // the typed text stays, ready to be corrected.
  if (!networkApplyError_) {
    const CompanionConfiguration& stored = model_->configurationStore().current();
    bonjourName = stored.bonjourName;
    portText = std::to_string(stored.listenPort);
  }
  changed();
}

void CompanionSettingsView::allowScreenRecording() {
  if (seams_.requestScreenRecording) seams_.requestScreenRecording();
  // Runs even when the seam is empty, so pressing the button at least reads the permission again.
  model_->permissions()->refresh();
}

void CompanionSettingsView::allowAccessibility() {
  if (seams_.requestAccessibility) seams_.requestAccessibility();
  model_->permissions()->refresh();
}

// The bitrate is handed over in megabits, the unit being edited, and not in the stored unit.
void CompanionSettingsView::save() { model_->saveVideoSettings(framesPerSecond, bitrateMbps); }

void CompanionSettingsView::startTest() {
  if (seams_.startTestStream) seams_.startTestStream();
}

void CompanionSettingsView::stopTest() {
  if (seams_.stopTestStream) seams_.stopTestStream();
}

void CompanionSettingsView::forget(const network::PairedClient& client) { model_->forgetPairedClient(client); }

}  // namespace tandrel::app
