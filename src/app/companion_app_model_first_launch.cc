/*
 * Runs the first-launch setup as a repeating pass on the main executor: refresh the permissions,
 * load the pairing identity, advance the permission flow, then show or clear the pairing code.
 * startFirstLaunchFlow begins the loop, runFirstLaunchLoop books the next pass once
 * firstLaunchTick reports done, and finishFirstLaunch ends it. The loop's callbacks share a
 * running flag and a generation counter, by which one queued before a finish sees that it is
 * stale. They hold the model weakly, so a pending callback does not keep it alive.
 */
#include <utility>

#include "app/companion_app_model.h"
#include "base/queue_check.h"
#include "network/secure_pairing_error.h"

namespace tandrel::app {

// Copies the live state into one value, so the free functions that decide the flow need nothing
// else from the model. restartedRecently() checks the queue, so callers must be on the main one.
PermissionFlowInputs CompanionAppModel::permissionFlowInputs() const {
  PermissionFlowInputs inputs;
  inputs.snapshot = *permissions_->snapshot();
  inputs.screenRecordingAwaitsRelaunch = *permissions_->screenRecordingAwaitsRelaunch();
  inputs.pendingStep = *firstLaunchPendingPermission_;
  inputs.streamLeaseIdle = *streamLeaseIdle_;
  inputs.restartedRecently = restartedRecently();
  inputs.didRequestSelfRestart = didRequestSelfRestart;
  return inputs;
}

bool CompanionAppModel::restartedRecently() const {
  TANDREL_CHECK_ON_QUEUE(main_);
  // The app:: qualifier is needed: the bare name would find this member, which takes no arguments.
  return app::restartedRecently(defaults_->value(kSelfRestartedAtKey), platform_.wallClock().now());
}

bool CompanionAppModel::permissionsReady() const {
  TANDREL_CHECK_ON_QUEUE(main_);
  return app::permissionsReady(*permissions_->snapshot(), *permissions_->screenRecordingAwaitsRelaunch());
}

bool CompanionAppModel::restartPending() const { return app::restartPending(permissionFlowInputs()); }

bool CompanionAppModel::refreshPermissionsReadyWithoutRestart() {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Must come first: both checks below read the relaunch state refreshed here.
  permissions_->refreshRelaunchState();
  return permissionsReady() && !restartPending();
}

void CompanionAppModel::storeSetupValue(std::string_view key, std::optional<base::DefaultsValue> value) {
  // No value means the key is removed. A failed write is only logged, so callers carry on with
  // their state in memory.
  auto stored = value ? defaults_->setValue(key, std::move(*value)) : defaults_->removeValue(key);
  if (!stored) logger_.error("Cannot store " + std::string(key) + ": " + stored.error().message);
}

void CompanionAppModel::startFirstLaunchFlow() {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (firstLaunchTaskRunning_ || !pairing_->pairedClients()->empty()) return;
  // A restart during the permission steps resumes them.
  const auto started = defaults_->date(kPermissionFlowStartedAtKey);
  if (started && platform_.wallClock().now() - *started < kPermissionFlowResumeWindow) {
    firstLaunchPendingPermission_ = CompanionPrivacyPane::screenRecording;
  }
  firstLaunchTaskRunning_ = true;
  // The number marks this run; the callbacks carry it and compare it before they act.
  const std::uint64_t generation = ++firstLaunchGeneration_;
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  main_.post([weak, generation] {
    if (auto self = weak.lock()) self->runFirstLaunchLoop(generation, false);
  });
}

bool CompanionAppModel::firstLaunchCancelled(std::uint64_t generation) const {
  // The flag alone is not enough. If a start makes the generation 5, a finish 6 and a new start 7,
  // a callback still holding 5 must stop although the flag is true again.
  return !firstLaunchTaskRunning_ || generation != firstLaunchGeneration_;
}

// Tick, then sleep until the period's next beat: a pass never overlaps the
// next. A code that expires before that beat is renewed at its expiry.
void CompanionAppModel::runFirstLaunchLoop(std::uint64_t generation, bool onBeat) {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (firstLaunchCancelled(generation)) return;
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  // The first pass allows no reuse of earlier permission answers; passes on the beat accept ones
  // younger than kPeriodicPermissionReuse.
  const base::Clock::Duration reuse = onBeat ? base::Clock::Duration(kPeriodicPermissionReuse) : base::Clock::Duration{};
  firstLaunchTick([weak, generation] {
    auto self = weak.lock();
    if (!self || self->firstLaunchCancelled(generation)) return;
    // The handle is kept so that finishFirstLaunch can cancel the wait.
    self->firstLaunchSleep_ = self->main_.postOnBeat(kFirstLaunchPeriod, [weak, generation] {
      if (auto model = weak.lock()) model->runFirstLaunchLoop(generation, true);
    });
    self->scheduleFirstLaunchRenewal(generation);
  }, reuse);
}

// Chains two asynchronous steps, the permission probe and the identity load. done is moved from
// one callback to the next and also runs when the model has gone in between, so whoever waits for
// the pass hears of its end.
void CompanionAppModel::firstLaunchTick(std::function<void()> done,
                                        base::Clock::Duration reusePermissionsYoungerThan) {
  TANDREL_CHECK_ON_QUEUE(main_);
  const std::uint64_t generation = firstLaunchGeneration_;
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  permissions_->refreshProbingRelaunch([weak, generation, done = std::move(done)]() mutable {
    auto self = weak.lock();
    if (!self) {
      if (done) done();
      return;
    }
    self->loadIdentityIfNeeded([weak, generation, done = std::move(done)]() mutable {
      if (auto model = weak.lock()) {
        model->afterFirstLaunchPermissions(generation, std::move(done));
      } else if (done) {
        done();
      }
    });
  }, reusePermissionsYoungerThan);
}

void CompanionAppModel::afterFirstLaunchPermissions(std::uint64_t generation, std::function<void()> done) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // A finish while the probe or the identity load ran ends this pass.
  if (generation == firstLaunchGeneration_) {
    // Goes before the checks below because it can set didRequestSelfRestart or change the pending
    // step, and restartPending() reads both.
    advancePermissionFlow();
    if (!permissionsReady() || restartPending()) {
      firstLaunchPairingQR_ = std::nullopt;
    } else if (!pairing_->identity() && *pairing_->isLoadingIdentity()) {
      // The load another caller started (the recovery run at launch, a
      // keyring prompt) is no failure: the pass after it makes the code.
    } else {
      // Reached with an identity, or with none and no load running; a failure to make the
      // invitation then shows as the pairing error.
      showFirstLaunchInvitation();
    }
  }
  if (done) done();
}

// Keeps the error and the drawing exclusive: a failure sets the text and drops the code, a success
// clears the text before the code is refreshed.
void CompanionAppModel::showFirstLaunchInvitation() {
  if (auto invitation = pairing_->firstLaunchInvitation(); !invitation) {
    firstLaunchPairingError_.change(network::errorDescription(invitation.error()));
    firstLaunchPairingQR_ = std::nullopt;
  } else {
    firstLaunchPairingError_.change(std::nullopt);
    refreshFirstLaunchPairingQR(*invitation);
  }
}

// The tray window hides a code at its expiry; the new one made in that same
// wake replaces it there and in this window at once, where the next beat
// would leave "New code" up for most of a second and lay the tray window
// out twice. The permissions are those of the pass just run.
void CompanionAppModel::scheduleFirstLaunchRenewal(std::uint64_t generation) {
  // At most one renewal is pending, whichever pass or early wake asked for it.
  firstLaunchRenewal_.cancel();
  const auto& open = *pairing_->activeInvitation();
  if (!open) return;
  // Expired already: the pass just run renewed it if it could.
  const auto left = open->expiresAt - platform_.wallClock().now();
  // Only an expiry inside the coming period needs a timer of its own. One a full period away or
  // more is left to a later pass, which calls this method again.
  if (left <= decltype(left)::zero() || left >= kFirstLaunchPeriod) return;
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  // The expiry is a wall clock time but the wait is not counted on that clock, so the callback
  // checks whether the code is still open and does not rely on the timer alone.
  firstLaunchRenewal_ = main_.postAfterContinuous(
      std::chrono::duration_cast<base::Executor::Duration>(left), [weak, generation] {
        auto self = weak.lock();
        if (!self || self->firstLaunchCancelled(generation)) return;
        // Woken before the wall clock reached the expiry: wait the rest.
        if (self->pairing_->isPairingOpen()) return self->scheduleFirstLaunchRenewal(generation);
        // The same conditions as in a pass, except that an identity is required. No further
        // renewal is booked here; the pass on the next beat does that.
        if (self->permissionsReady() && !self->restartPending() && self->pairing_->identity()) {
          self->showFirstLaunchInvitation();
        }
      });
}

// Leaves no drawing when the code is not to be shown, when there is no invitation or when its
// content cannot be made.
void CompanionAppModel::refreshFirstLaunchPairingQR(const std::optional<network::PairingInvitation>& invitation) {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (!firstLaunchShowsQR || !invitation) {
    firstLaunchPairingQR_ = std::nullopt;
    return;
  }
  // One drawing per invitation.
  if (*firstLaunchPairingQR_ && (*firstLaunchPairingQR_)->content.invitationID == invitation->id) return;
  auto content = pairingQRContent(*invitation);
  if (!content) {
    firstLaunchPairingQR_ = std::nullopt;
    return;
  }
  // A failed drawing leaves this empty, so the check by invitation id above does not match and the
  // next call tries again.
  firstLaunchPairingQR_ = drawPairingQR(*content);
}

std::optional<CompanionPairingQRDrawing> CompanionAppModel::drawPairingQR(const CompanionPairingQRContent& content) {
  TANDREL_CHECK_ON_QUEUE(main_);
  auto image = platform_.drawPairingQR(content.link);
  if (!image) return std::nullopt;
  // The content stays with the image because refreshFirstLaunchPairingQR compares its invitation
  // id.
  return CompanionPairingQRDrawing{content, std::move(*image)};
}

// The free function only decides; this method carries out the effects in a fixed order.
void CompanionAppModel::advancePermissionFlow() {
  TANDREL_CHECK_ON_QUEUE(main_);
  const PermissionFlowEffects effects = app::advancePermissionFlow(permissionFlowInputs());
  if (effects.openAccessibilityPane) openInSystemSettings(CompanionPrivacyPane::accessibility);
  switch (effects.pendingStep) {
    case PermissionFlowEffects::PendingStep::unchanged:
      break;
    case PermissionFlowEffects::PendingStep::cleared:
      firstLaunchPendingPermission_ = std::nullopt;
      break;
    case PermissionFlowEffects::PendingStep::accessibility:
      firstLaunchPendingPermission_ = CompanionPrivacyPane::accessibility;
      break;
  }
  if (effects.storePermissionFlowStartedAt) storeSetupValue(kPermissionFlowStartedAtKey, platform_.wallClock().now());
  // Comes after the store, so removal wins if both effects are set.
  if (effects.removePermissionFlowStartedAt) storeSetupValue(kPermissionFlowStartedAtKey, std::nullopt);
  if (effects.terminateSystemSettings) terminateSystemSettings();
  // Last, so that the stored dates and the pending step are settled before the app is asked to
  // quit.
  if (effects.selfRestart) selfRestart();
}

void CompanionAppModel::selfRestart() {
  didRequestSelfRestart = true;
  // Stored before the relaunch, so the new process can find it through restartedRecently().
  storeSetupValue(kSelfRestartedAtKey, platform_.wallClock().now());
  // The waiting copy must have started before this process asks to quit; otherwise the app would
  // close and not come back.
  if (!platform_.relaunchAfterExit()) {
    // The user can quit and reopen; restartPending stays true meanwhile.
    logger_.error("The app could not relaunch itself to use the new Screen Recording grant");
    return;
  }
  logger_.info("Relaunching to use the new Screen Recording grant");
  platform_.requestTermination();
}

void CompanionAppModel::requestPermission(CompanionPrivacyPane pane) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Accessibility goes straight to the settings pane. Screen recording does so only after an
  // earlier request was recorded; a missing key counts as no request.
  if (pane == CompanionPrivacyPane::accessibility) {
    openInSystemSettings(pane);
  } else if (defaults_->valueOf<bool>(kScreenRecordingRequestedKey).value_or(false)) {
    openInSystemSettings(pane);
  } else {
    // Only the first request prompts.
    storeSetupValue(kScreenRecordingRequestedKey, true);
    permissionBackend_->requestScreenCaptureAccess();
    permissions_->refresh();
  }
  // The pending step serves this process. The date below lets startFirstLaunchFlow resume the
  // steps after a restart within the window.
  firstLaunchPendingPermission_ = pane;
  storeSetupValue(kPermissionFlowStartedAtKey, platform_.wallClock().now());
}

void CompanionAppModel::finishFirstLaunch(std::function<void()> done) {
  TANDREL_CHECK_ON_QUEUE(main_);
  firstLaunchTaskRunning_ = false;
  // Makes callbacks already queued stale, which cancelling the two timers below would not do for a
  // probe or identity load still under way.
  ++firstLaunchGeneration_;
  firstLaunchSleep_.cancel();
  firstLaunchRenewal_.cancel();
  firstLaunchShowsQR = false;
  firstLaunchCodeRevealed_ = false;
  firstLaunchPairingQR_ = std::nullopt;
  // Refreshed first, so the wish is compared with the present status and not an older one.
  launchAtLogin_->refresh();
  const bool enabled = *launchAtLogin_->status() == CompanionLaunchAtLoginStatus::enabled;
  // Any status but enabled counts as off. With the wish on and the status enabled, done runs at
  // once; with the wish off, setEnabled(false) is called and done waits for it.
  if (*firstLaunchOpensAtLogin_ == enabled) {
    if (done) done();
    return;
  }
  launchAtLogin_->setEnabled(*firstLaunchOpensAtLogin_, [done = std::move(done)] {
    if (done) done();
  });
}

}  // namespace tandrel::app
