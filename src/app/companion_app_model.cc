/*
 * Wires the companion's pairing, listener, capture and runtime objects together and keeps the
 * network listener running while the stored configuration asks for it. Control starts at
 * bootstrap(), which begins a repeating recovery run; each run that is not dropped loads the
 * identity if needed and then starts the listener if it needs recovery. Setters pass a changed
 * configuration through save() and, where the network is affected, through restartListener().
 * Pairing QR content is made from the same identity and listener state, so it fails with a
 * specific reason until both are ready. Outcomes meet in lastError, which a later success may
 * clear, so the order in which it is set matters.
 */
#include "app/companion_app_model.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/companion_runtime_attachment.h"
#include "app/companion_stored_configuration_reader.h"
#include "app/pairing_qr_allowed_characters.h"
#include "base/queue_check.h"
#include "base/utf8.h"
#include "network/companion_listener_error.h"
#include "network/pairing_metadata_store.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_hello.h"
#include "runtime/companion_stream_activity_store.h"

namespace tandrel::app {

// One leading "+" is dropped, so "+80" gives 80, while "+" alone, "++80" and "" give none. Leading
// zeros are accepted, and so is "0", which is left to the validation in save().
std::optional<std::uint16_t> parsePortText(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The check below leaves value at most 65535 before each step, so the product stays far inside
    // 32 bits. For "65536" the last step is 6553 * 10 + 6 = 65536, which is refused.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // also keeps long texts from overflowing
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::int64_t> bitrateFromMegabits(std::int64_t megabitsPerSecond) {
  std::int64_t bits = 0;
  // 20 gives 20,000,000. The largest input that fits is 9,223,372,036,854; one more overflows.
  // Negative values pass through, so the range is left to the configuration's validation.
  if (__builtin_mul_overflow(megabitsPerSecond, std::int64_t{1'000'000}, &bits)) return std::nullopt;
  return bits;
}

std::shared_ptr<CompanionAppModel> CompanionAppModel::create(CompanionAppPlatform& platform, Given given) {
  // The constructor is private, so std::make_shared cannot reach it. Handing the pointer to a
  // shared_ptr is also what makes weak_from_this() work, and that holds only after the constructor
  // has returned.
  return std::shared_ptr<CompanionAppModel>(new CompanionAppModel(platform, std::move(given)));
}

// The composition root. Nothing here touches the network or the secret
// store: the first recovery run loads the identity and starts listening.
CompanionAppModel::CompanionAppModel(CompanionAppPlatform& platform, Given given)
    : platform_(platform), main_(platform.mainExecutor()), defaults_(std::move(given.defaults)) {
  configurationStore_ = std::make_shared<CompanionConfigurationStore>(defaults_);

  // Both permissions read as required until the first refresh.
  auto backend = platform_.permissionBackend();
  permissionBackend_ = backend;
  permissions_ = CompanionPermissionMonitor::create(main_, backend, platform_.clock());
  // The closure shares ownership of the backend, not of the model, so copies given to the listener
  // and the runtime need no live model. It must be set before listener_ and attachRuntime() below
  // use it.
  accessibilityTrusted_ = [backend] { return backend->accessibilityTrusted(); };

  network::SecurePairingCoordinator::Dependencies pairing;
  pairing.secretStore = std::move(given.secretStore);
  pairing.metadataStore = std::make_shared<network::UserDefaultsPairingMetadataStore>(defaults_);
  pairing.clock = &platform_.wallClock();
  pairing.mainExecutor = &main_;
  pairing.secretStoreExecutor = &platform_.secretStoreExecutor();
  pairing.nameOrder = platform_.nameOrder();
  pairing_ = network::SecurePairingCoordinator::create(std::move(pairing));

  addressResolver_ = platform_.addressResolver();
  listener_ = given.listener ? std::move(given.listener)
                             : network::CompanionListener::create(platform_.listenerDependencies(accessibilityTrusted_));

  capture_ = platform_.makeCapturePipeline();

  updates_ = given.updates ? std::move(given.updates)
                           : std::make_shared<CompanionUpdateController>(platform_.bundleInformation(),
                                                                         platform_.updateDriverFactory());
  launchAtLogin_ = given.launchAtLogin ? std::move(given.launchAtLogin)
                                       : CompanionLaunchAtLoginController::create(platform_.launchAtLoginService());

  // Comes last because it reads permissions_, accessibilityTrusted_, pairing_, capture_,
  // configurationStore_ and listener_, which must all be set by now.
  attachRuntime();
}

// shutdown() checks that it runs on the main executor, so the last reference to the model has to
// be released there.
CompanionAppModel::~CompanionAppModel() { shutdown(); }

void CompanionAppModel::attachRuntime() {
  auto dependencies = platform_.runtimeDependencies(accessibilityTrusted_);
  dependencies.pairing = pairing_;
  dependencies.capture = capture_;
  dependencies.configurationStore = std::make_shared<CompanionStoredConfigurationReader>(configurationStore_);
  if (!dependencies.streamActivity) {
    dependencies.streamActivity = std::make_shared<runtime::CompanionStreamActivityStore>(defaults_);
  }
  // The advertisement reports the permissions as they are now: read this
  // beat, by this pass or another.
  std::weak_ptr<CompanionPermissionMonitor> monitor = permissions_;
  // The provider holds the monitor weakly and answers with a default snapshot once it is gone. It
  // captures the monitor rather than the model because weak_from_this() is still empty during
  // construction.
  runtime_ = attachSecureRuntime(*listener_, std::move(dependencies), [monitor] {
    auto permissions = monitor.lock();
    if (!permissions) return network::CompanionPermissionSnapshot{};
    permissions->refreshIfOlderThan(kPeriodicPermissionReuse);
    return permissions->listenerSnapshot();
  });
  // The earlier subscription is dropped first, so two leases cannot both feed streamLeaseIdle_.
  // The new callback captures a plain `this`; runtimeLeaseIdle_ is declared as the last member and
  // so is destroyed before the fields it feeds.
  runtimeLeaseIdle_.reset();
  if (runtime_) {
    runtimeLeaseIdle_ = runtime_->streamLease().idle().subscribe([this](bool idle) { streamLeaseIdle_.change(idle); });
  } else {
    // With no runtime there is no lease that could be held, so the stream counts as idle.
    streamLeaseIdle_.change(true);
  }
}

void CompanionAppModel::bootstrap() {
  TANDREL_CHECK_ON_QUEUE(main_);
  permissions_->refresh();
  updates_->refresh();
  launchAtLogin_->refresh();
  // Until this is set, pairingQRPrerequisites() answers "starting" when the service is on, even if
  // an identity and a ready listener exist.
  didBootstrap_ = true;
  startRecoveryMonitor(kRecoveryInterval);
  postRecoveryRun();
}

void CompanionAppModel::postRecoveryRun() {
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  // Posting lets the caller finish its own work before the run begins. The weak pointer keeps a
  // queued run from extending the model's life.
  main_.post([weak] {
    if (auto self = weak.lock()) self->recoverListenerIfNeeded();
  });
}

void CompanionAppModel::startRecoveryMonitor(std::chrono::nanoseconds interval) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // A second bootstrap() adds no second loop, though it still posts one run. shutdown() leaves
  // this flag set, so the monitor cannot be started again on the same model.
  if (recoveryStarted_) return;
  recoveryStarted_ = true;
  networkMonitor_ = platform_.makePathMonitor();
  if (networkMonitor_) {
    std::weak_ptr<CompanionAppModel> weak = weak_from_this();
    // The path callback captures only the executor and a weak pointer, and touches the model
    // solely inside the posted work. The executor belongs to the platform, which must outlive the
    // model.
    base::Executor& main = main_;
    // Whatever changed, one recovery run on the main executor.
    networkMonitor_->start([weak, &main] {
      main.post([weak] {
        if (auto self = weak.lock()) self->recoverListenerIfNeeded();
      });
    });
  }
  scheduleRecoveryRun(interval);
}

// The loop sleeps first, then runs and waits for the run to end before it
// sleeps again; the immediate first run comes from bootstrap().
void CompanionAppModel::scheduleRecoveryRun(std::chrono::nanoseconds interval) {
  // A run can still be waiting for the identity when shutdown() is called; its completion then
  // arrives here and must not arm a new timer.
  if (recoveryCancelled_) return;
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  recoveryTask_ = main_.postOnBeat(interval, [weak, interval] {
    auto self = weak.lock();
    if (!self || self->recoveryCancelled_) return;
    // A dropped run calls its completion at once, so the loop continues while the listener is
    // switched off. The interval counts from the end of one run to the start of the next.
    self->recoverListenerIfNeeded([weak, interval] {
      if (auto model = weak.lock()) model->scheduleRecoveryRun(interval);
    });
  });
}

void CompanionAppModel::recoverListenerIfNeeded(std::function<void()> done) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Runs never overlap: a request during a run is dropped, not queued.
  if (!configurationStore_->current().isListenerEnabled || isRecoveringService_) {
    if (done) done();
    return;
  }
  // Stays set across the asynchronous identity load and is cleared in finishRecovery(). Every path
  // through loadIdentityIfNeeded() therefore has to reach its callback, or later runs would all be
  // dropped.
  isRecoveringService_ = true;
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  loadIdentityIfNeeded([weak, done = std::move(done)] {
    // The run is finished before `done` is called, so a caller that asks for another run from
    // `done` is not refused by isRecoveringService_.
    if (auto self = weak.lock()) self->finishRecovery();
    if (done) done();
  });
}

void CompanionAppModel::finishRecovery() {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Connections may have been switched off while the identity loaded.
  if (configurationStore_->current().isListenerEnabled && !*pairing_->isLoadingIdentity()) {
    if (listener_->refreshAndNeedsRecovery()) startListener();
  }
  isRecoveringService_ = false;
}

void CompanionAppModel::loadIdentityIfNeeded(std::function<void()> done) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // After a failed load neither condition holds, so each recovery run tries the load again.
  if (pairing_->identity() || *pairing_->isLoadingIdentity()) {
    if (done) done();
    return;
  }
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  pairing_->loadIdentity([weak, done = std::move(done)] {
    // Copies the coordinator's error whatever the outcome, so an empty one also clears an older
    // message.
    if (auto self = weak.lock()) self->setLastError(*self->pairing_->identityError());
    if (done) done();
  });
}

// Needs a loaded identity, since the pointer is dereferenced unchecked; startListener() tests it
// first. Accessibility is read live here, not taken from the permission monitor's last reading.
protocol::CompanionHello CompanionAppModel::makeHello(const CompanionConfiguration& configuration) const {
  const bool trusted = accessibilityTrusted_();
  return protocol::CompanionHello(configuration.bonjourName, pairing_->identity()->fingerprint(),
                                  protocol::advertisedCapabilities(trusted), platform_.vncFallbackAvailable());
}

void CompanionAppModel::startListener() {
  TANDREL_CHECK_ON_QUEUE(main_);
  const CompanionConfiguration configuration = configurationStore_->current();
  // Switched off is a wanted state, not a failure, so any earlier error text is removed.
  if (!configuration.isListenerEnabled) {
    setLastError(std::nullopt);
    return;
  }
  if (!pairing_->identity()) {
    // The coordinator's own reason is preferred; the fixed text covers the case where it has none,
    // such as a load that has not happened yet.
    const std::string text = pairing_->identityError()->value_or(std::string(kMissingIdentityText));
    setLastError(text);
    logger_.error("Companion identity unavailable: " + text);
    return;
  }
  auto validated = configuration.validated();
  if (!validated) {
    const std::string text = validated.error().errorDescription();
    setLastError(text);
    logger_.error("Tailnet listener start failed: " + text);
    return;
  }
  // Both the listener settings and the hello are built from the validated configuration, so they
  // carry the same name.
  auto started = listener_->start({true, validated->listenPort, validated->bonjourName}, makeHello(*validated));
  if (started) {
    setLastError(std::nullopt);
    logger_.info("Tailnet listener requested on port " + std::to_string(validated->listenPort));
    return;
  }
  if (started.error().kind == network::CompanionListenerStartError::Kind::tailnetInterfaceUnavailable) {
    // The listener's state says it waits; the recovery runs retry.
    setLastError(std::nullopt);
    logger_.info("Tailnet listener waiting for a Tailscale interface.");
    return;
  }
  setLastError(started.error().description);
  logger_.error("Tailnet listener start failed: " + started.error().description);
}

void CompanionAppModel::restartListener() {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Stopping comes first even when the service is being switched off: startListener() then only
  // clears the error and returns.
  listener_->stop();
  // Calling startListener() without an identity would just set an error, so the start is left to a
  // recovery run.
  if (configurationStore_->current().isListenerEnabled && !pairing_->identity()) {
    postRecoveryRun();  // loads the identity first
    return;
  }
  startListener();
}

void CompanionAppModel::shutdown() {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Set before the timer is cancelled, so a run already under way cannot schedule another. The
  // method may run twice, once by request and once from the destructor; the second pass finds no
  // network monitor and changes nothing that matters.
  recoveryCancelled_ = true;
  recoveryTask_.cancel();
  firstLaunchTaskRunning_ = false;
  // A new generation marks first-launch passes that are still waiting for a callback as outdated;
  // cancelling the timers alone would not reach them.
  ++firstLaunchGeneration_;
  firstLaunchSleep_.cancel();
  firstLaunchRenewal_.cancel();
  if (networkMonitor_) {
    networkMonitor_->cancel();
    networkMonitor_.reset();
  }
}

// An invalid value returns with `published` false and the stored configuration untouched. The
// storage failure is handed back instead of being set here, because a following startListener()
// could clear it.
CompanionAppModel::Saved CompanionAppModel::save(CompanionConfiguration changed) {
  auto validated = changed.validated();
  if (!validated) {
    setLastError(validated.error().errorDescription());
    return {};
  }
  auto stored = configurationStore_->publishAndStore(*validated);
  if (!stored) {
    logger_.error("Cannot store the settings: " + stored.error().message);
    return {true, stored.error().message};
  }
  return {true, std::nullopt};
}

// The listener follows the published value, stored or not.
void CompanionAppModel::setListenerEnabled(bool enabled) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // The change is made on a copy of the current configuration, so all other settings keep their
  // values.
  CompanionConfiguration changed = configurationStore_->current();
  changed.isListenerEnabled = enabled;
  auto saved = save(std::move(changed));
  if (!saved.published) return;
  restartListener();
  // Set after the restart, which may clear lastError. Without a storage failure, whatever the
  // restart reported is left standing.
  if (saved.storeFailure) setLastError(saved.storeFailure);
}

void CompanionAppModel::applyNetworkSettings(const std::string& name, std::string_view portText) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Parsed before anything is changed, so a bad port also leaves the name as it was.
  const auto port = parsePortText(portText);
  if (!port) {
    setLastError(std::string(kInvalidPortText));
    return;
  }
  CompanionConfiguration changed = configurationStore_->current();
  changed.bonjourName = name;
  changed.listenPort = *port;
  auto saved = save(std::move(changed));
  if (!saved.published) return;
  restartListener();
  setLastError(saved.storeFailure);
}

void CompanionAppModel::saveVideoSettings(std::int64_t framesPerSecond, std::int64_t bitrateMbps) {
  TANDREL_CHECK_ON_QUEUE(main_);
  const auto bitrate = bitrateFromMegabits(bitrateMbps);
  if (!bitrate) {
    // Any product that does not fit is far outside the valid range.
    setLastError(CompanionConfigurationError{CompanionConfigurationError::Kind::invalidBitrate}.errorDescription());
    return;
  }
  CompanionConfiguration changed = configurationStore_->current();
  changed.preferredFramesPerSecond = framesPerSecond;
  changed.videoBitrate = *bitrate;
  auto saved = save(std::move(changed));
  // When nothing was published, save() has already set the validation error, and it must not be
  // overwritten. Otherwise a successful store clears the old text. The listener is not restarted
  // for video settings.
  if (saved.published) setLastError(saved.storeFailure);
}

void CompanionAppModel::createPairingCode() {
  TANDREL_CHECK_ON_QUEUE(main_);
  auto invitation = pairing_->beginPairing(std::nullopt, kPairingCodeLifetime);
  setLastError(invitation ? std::nullopt : std::optional(network::errorDescription(invitation.error())));
}

// The checks run from the outermost condition inward: service on, bootstrap done, identity
// present, listener ready. The first that fails decides the reason shown.
base::Expected<CompanionPairingQRPrerequisites, CompanionPairingQRError> CompanionAppModel::pairingQRPrerequisites()
    const {
  TANDREL_CHECK_ON_QUEUE(main_);
  using Kind = CompanionPairingQRError::Kind;
  if (!configurationStore_->current().isListenerEnabled) return base::unexpected(CompanionPairingQRError::of(Kind::serviceOff));
  if (!*didBootstrap_) return base::unexpected(CompanionPairingQRError::of(Kind::starting));
  if (!pairing_->identity()) {
    // An old identity error is reported only when no load is running; during a retry the answer is
    // "starting".
    if (!*pairing_->isLoadingIdentity() && pairing_->identityError()->has_value()) {
      return base::unexpected(CompanionPairingQRError::identityUnavailable(**pairing_->identityError()));
    }
    return base::unexpected(CompanionPairingQRError::of(Kind::starting));
  }
  const network::CompanionListenerState& state = *listener_->state();
  switch (state.kind) {
    case network::CompanionListenerState::Kind::ready:
      return CompanionPairingQRPrerequisites{*pairing_->identity(), state.addresses, state.port};
    case network::CompanionListenerState::Kind::failed:
      return base::unexpected(CompanionPairingQRError::listenerFailed(state.message));
    case network::CompanionListenerState::Kind::waitingForTailnet:
      return base::unexpected(CompanionPairingQRError::of(Kind::tailscaleRequired));
    case network::CompanionListenerState::Kind::stopped:
    case network::CompanionListenerState::Kind::starting:
      break;
  }
  // The service is enabled at this point, so even a stopped listener counts as starting: the
  // recovery runs are expected to bring it up.
  return base::unexpected(CompanionPairingQRError::of(Kind::starting));
}

base::Expected<CompanionPairingQRContent, CompanionPairingQRError> CompanionAppModel::makePairingQRContent() {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Checked before the coordinator is asked for an invitation, so none is requested while no QR
  // code could be made. pairingQRContent() checks again because it can also be called directly
  // with an invitation.
  if (auto ready = pairingQRPrerequisites(); !ready) return base::unexpected(ready.error());
  auto invitation = pairing_->reusableInvitation(kQRMinimumRemaining);
  if (!invitation) {
    // The error is a variant. Only the rate limit keeps its own kind, with the time it lasts
    // until; every other failure is passed on as text under identityUnavailable.
    const auto* own = std::get_if<network::SecurePairingError>(&invitation.error());
    if (own != nullptr && own->kind == network::SecurePairingError::Kind::rateLimited) {
      return base::unexpected(CompanionPairingQRError::rateLimited(own->until));
    }
    return base::unexpected(CompanionPairingQRError::identityUnavailable(network::errorDescription(invitation.error())));
  }
  return pairingQRContent(*invitation);
}

base::Expected<CompanionPairingQRContent, CompanionPairingQRError> CompanionAppModel::pairingQRContent(
    const network::PairingInvitation& invitation) const {
  TANDREL_CHECK_ON_QUEUE(main_);
  using Kind = CompanionPairingQRError::Kind;
  auto ready = pairingQRPrerequisites();
  if (!ready) return base::unexpected(ready.error());
  // front() below needs at least one address, and a ready state is not assumed to have one.
  if (ready->addresses.empty()) return base::unexpected(CompanionPairingQRError::of(Kind::starting));
  // The resolver's first address when the listener is ready on it, so a
  // device reaches the address the system prefers now; otherwise the
  // listener's first.
  std::string host = ready->addresses.front();
  const auto current = addressResolver_->localTailnetAddresses();
  // If the listener is ready on A and B and the resolver lists B first, the host becomes B. If the
  // resolver lists C first, or nothing, it stays A, so the link never names an address the
  // listener did not report.
  if (!current.empty() && std::ranges::find(ready->addresses, current.front().address) != ready->addresses.end()) {
    host = current.front().address;
  }
  const std::string name = configurationStore_->current().bonjourName;
  if (!base::isValidUtf8(name)) return base::unexpected(CompanionPairingQRError::of(Kind::qrUnavailable));

  const AsciiCharacterSet& allowed = pairingQRAllowedCharacters();
  const std::pair<std::string_view, std::string> items[] = {
      {"host", host},
      {"port", std::to_string(ready->port)},
      {"code", invitation.verificationCode},
      {"name", name},
      {"fp", ready->identity.fingerprint()},
  };
  std::string link = "tandrel://pair?";
  for (const auto& [item, value] : items) {
    if (item != "host") link += '&';
    link += item;
    link += '=';
    link += percentEncoded(value, allowed);
  }
  return CompanionPairingQRContent{invitation.id, std::move(link), invitation.verificationCode, invitation.expiresAt,
                                   std::move(host), ready->port};
}

void CompanionAppModel::forgetPairedClient(const network::PairedClient& client) {
  TANDREL_CHECK_ON_QUEUE(main_);
  std::weak_ptr<CompanionAppModel> weak = weak_from_this();
  // The fingerprint is copied into the callback because the `client` reference may be gone when
  // the deletion ends.
  pairing_->forget(client, [weak, fingerprint = client.fingerprint](base::Expected<void, network::PairingFailure> forgotten) {
    auto self = weak.lock();
    if (!self) return;
    // When the deletion fails, the device's sessions are left running and only the error is shown.
    if (!forgotten) {
      self->setLastError(network::errorDescription(forgotten.error()));
      return;
    }
    // Its live sessions end once its key is gone.
    if (self->runtime_) self->runtime_->closeSessions(fingerprint);
    self->setLastError(std::nullopt);
  });
}

}  // namespace tandrel::app
