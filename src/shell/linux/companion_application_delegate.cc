/*
 * Builds the platform and the model, starts the services around them at launch and takes them down
 * in order. create makes the platform, and the constructor builds the model on it.
 * applicationDidFinishLaunching starts the wake watcher, bootstraps the model, then adds the menu,
 * the watchdog and the control channel. Activation, wake-ups and session changes lead back to
 * model_->bootstrap(), which therefore has to bear repeated calls. Callbacks that can run late
 * check alive_, which releaseModel clears first. applicationWillTerminate has to come before
 * releaseModel, since it still uses the model.
 */
#include "shell/linux/companion_application_delegate.h"

#include <cstdlib>

#include "app/companion_control_request_handler.h"
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop
#include "app/companion_permission_flow.h"
#include "app/companion_second_copy.h"
#include "base/log.h"
#include "platform/allocator/freed_memory.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/filestore/file_secret_store.h"
#include "platform/keyring/keychain_secret_store.h"
#include "platform/logind/logind_client.h"
#include "platform/logind/logind_workspace_watcher.h"
#include "platform/qt/qt_url_opener.h"
#include "platform/watchdog/linux_watchdog_environment.h"
#include "shell/linux/companion_pairing_qr_presenter.h"
#include "ui/first_launch/first_launch_window_controller.h"
#include "ui/settings/companion_settings_window_holder.h"

namespace tandrel::app {
namespace {

const base::Logger kLog("bootstrap");

}  // namespace

std::shared_ptr<network::SecretStore> makeAppSecretStore(const CompanionBundleInfo& bundle) {
  // A variable that is set but empty counts as unset, so the keyring is used then too.
  if (const char* folder = std::getenv("TANDREL_SECRET_STORE_DIR"); folder != nullptr && *folder != '\0') {
    return std::make_shared<platform::FileSecretStore>(folder);
  }
  return std::make_shared<platform::KeychainSecretStore>(platform::KeychainSecretStore::defaultService(bundle.identifier()));
}

base::Expected<std::unique_ptr<CompanionApplicationDelegate>, std::string> CompanionApplicationDelegate::create(
    platform::IoThreadPool& pool, Options options) {
  // These fields are copied out of options, which must stay whole until it is moved into the
  // constructor below.
  LinuxCompanionAppPlatform::Options machine;
  machine.mainExecutor = options.mainExecutor;
  machine.display = options.display;
  machine.curtainKeeper = options.bundle.curtainKeeper();
  machine.pasteboard = options.pasteboard;
  machine.report = options.report;
  machine.bundleInformation = options.bundle.information;
  machine.defaults = std::make_shared<platform::JsonFileUserDefaults>(platform::JsonFileUserDefaults::standardPath());
  machine.quit = options.quit;
  auto platform = LinuxCompanionAppPlatform::create(pool, std::move(machine));
  if (!platform) return base::unexpected(platform.error());
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<CompanionApplicationDelegate> delegate(
      new CompanionApplicationDelegate(std::move(options), std::move(*platform)));
  // Set after construction, so the constructor must not use pool_; its first use is the control
  // socket at launch.
  delegate->pool_ = &pool;
  return delegate;
}

CompanionApplicationDelegate::CompanionApplicationDelegate(Options options,
                                                           std::unique_ptr<LinuxCompanionAppPlatform> platform)
    : options_(std::move(options)), platform_(std::move(platform)) {
  // Screens a killed companion left black come back before anything else.
  platform_->restoreCurtainLeftovers();
  CompanionAppModel::Given given;
  given.defaults = platform_->defaults();
  given.secretStore = makeAppSecretStore(options_.bundle);
  model_ = CompanionAppModel::create(*platform_, std::move(given));
  memoryReturn_ = std::make_unique<CompanionMemoryReturn>(*options_.mainExecutor, platform_->backgroundExecutor(),
                                                          platform::returnFreedMemory);
  memoryReturn_->watchConnections(model_->listener()->activeConnectionCount());
  memoryReturn_->watchCapture(model_->capture()->state());
  pairingQRWindow_ =
      std::make_unique<CompanionPairingQRWindowPresenter>(model_, *options_.mainExecutor, platform_->wallClock());
  if (!options_.pairingQRPresenter) {
    using Presentation = CompanionPairingQRPresentation;
    // These callbacks capture this without an alive_ check. The presenter is kept in options_, the
    // first member declared and so the last destroyed.
    auto presenter = std::make_shared<CompanionPairingQRPresenter>();
    presenter->hasPairedDevice = [this] { return hasPairedDevice(); };
    presenter->showInFirstLaunchWindow = [this](const CompanionPairingQRContent& content) {
      return showPairingQRInFirstLaunchWindow(content) ? Presentation::shown : Presentation::failed;
    };
    presenter->showInQRWindow = [this](const CompanionPairingQRContent& content) {
      // releaseModel clears pairingQRWindow_ while the presenter lives on, so a late request gets
      // failed instead of a null call.
      return pairingQRWindow_ ? pairingQRWindow_->showInQRWindow(content) : Presentation::failed;
    };
    options_.pairingQRPresenter = std::move(presenter);
  }
}

CompanionApplicationDelegate::~CompanionApplicationDelegate() { releaseModel(); }

// Can run twice, by the owner and again from the destructor: the second time the pointers are null
// and it returns at the model_ check. Clearing the flag first turns callbacks still queued on the
// main executor into no-ops while the members go.
void CompanionApplicationDelegate::releaseModel() {
  *alive_ = false;
  memoryReturn_.reset();
  settingsWindow_.reset();  // it observes the model, as do the next three
  menuBar_.reset();
  firstLaunchWindow_.reset();
  pairingQRWindow_.reset();
  if (controlServer_) controlServer_->invalidate();
  controlServer_.reset();
  mainThreadWatchdog_.reset();  // joins its thread
  workspace_.reset();
  if (!model_) return;
  // The model's loops end before the listener and the capture are stopped, and the platform
  // outlives the model, which was created on a reference to it.
  model_->shutdown();
  model_->listener()->stop();
  platform_->stopCapture();
  model_.reset();
}

void CompanionApplicationDelegate::applicationDidFinishLaunching() {
  platform_->observeKeyboardLayout();

  // Waking up and our session turning active both check the service again.
  if (platform::LogindOptions::systemBusPresent()) {
    // Two things are tested later: an expired pointer means the delegate is destroyed, a false
    // value means releaseModel has run. Either way this is not touched.
    std::weak_ptr<bool> alive = alive_;
    // Makes one callback per log line. The reason is kept as a bare pointer, so pass string
    // literals, which live as long as the process.
    auto recover = [this, alive](const char* why) {
      return [this, alive, why] {
        if (auto living = alive.lock(); !living || !*living) return;
        kLog.info(why);
        recoverService();
      };
    };
    // The order of the two callbacks matters: the wake-up first, the session's activation second.
    auto watcher = platform::LogindWorkspaceWatcher::start(
        platform::LogindOptions::fromEnvironment(), *options_.mainExecutor,
        {recover("Woke up: checking the service"), recover("Session became active: checking the service")});
    if (watcher) {
      workspace_ = std::move(*watcher);
    } else if (options_.report) {
      options_.report("no wake or session notifications: " + watcher.error());
    }
  }

  // Comes before the parts below because the control channel and the first-launch window depend on
  // didBootstrap.
  model_->bootstrap();

  CompanionMenuBar::Options menu;
  menu.mainExecutor = options_.mainExecutor;
  menu.clock = &platform_->wallClock();
  // On the next turn of the loop: the popup's press is over and its grab
  // released before the window is built and activated.
  menu.presentSettings = [this, alive = std::weak_ptr<bool>(alive_)] {
    // The flag is tested when the posted task runs, not when the menu is clicked, since
    // releaseModel may come in between.
    options_.mainExecutor->post([this, alive] {
      if (auto living = alive.lock(); living && *living) presentSettings();
    });
  };
  menuBar_ = std::make_unique<CompanionMenuBar>(*model_, std::move(menu));

  // The watchdog's default settings: a trace, a relaunch and exit 70 after
  // 10 s and 3 unanswered probes, at most once per 10 minutes.
  auto shared = std::make_shared<CompanionMainThreadWatchdog::Shared>();
  platform::watchdog::LinuxWatchdogEnvironmentOptions watchdog;
  watchdog.tracer = options_.watchdogTracer;
  auto environment = platform::watchdog::makeLinuxWatchdogEnvironment(*options_.mainExecutor, shared, watchdog);
  mainThreadWatchdog_ =
      std::make_unique<CompanionMainThreadWatchdog>(watchdog.configuration, std::move(environment), shared);
  mainThreadWatchdog_->start();

  // The local control channel, once the model has bootstrapped; it is
  // invalidated in applicationWillTerminate. Requests that arrive after the
  // delegate is gone get an empty reply.
  if (*model_->didBootstrap()) {
    platform::UnixControlSocketOptions control;
    // The path is derived from the bundle identifier, so copies with different identifiers can
    // have different sockets.
    control.path = platform::controlSocketPath(companionControlPortName(options_.bundle.identifier()));
    // The server is started on a reference to this transport, which is declared before
    // controlServer_ and so is destroyed after it.
    controlTransport_ =
        std::make_unique<platform::UnixControlSocketTransport>(pool_->context(), *options_.mainExecutor, control);
    std::weak_ptr<bool> alive = alive_;
    controlServer_ = CompanionControlServer::start(*controlTransport_, [this, alive](CompanionControlRequest request) {
      if (auto living = alive.lock(); !living || !*living) return std::string();
      return handleControlRequest(request);
    });
    if (!controlServer_) kLog.notice("No local control channel: the command line cannot reach this copy.");
  }
  // A failed bootstrap opens no window here, and neither does a launch with at least one paired
  // device.
  if (*model_->didBootstrap() && !hasPairedDevice()) {
    ensureFirstLaunchWindow().showWindow();
  }
}

ui::FirstLaunchWindowController& CompanionApplicationDelegate::ensureFirstLaunchWindow() {
  if (!firstLaunchWindow_) {
    // The controller gets a raw pointer to the opener. opener_ is declared before
    // firstLaunchWindow_, and releaseModel drops only the window, so the opener outlives it.
    if (!opener_) opener_ = std::make_unique<platform::QtUrlOpener>();
    ui::FirstLaunchWindowController::Options window;
    window.mainExecutor = options_.mainExecutor;
    window.opener = opener_.get();
    firstLaunchWindow_ = std::make_unique<ui::FirstLaunchWindowController>(model_, std::move(window));
  }
  return *firstLaunchWindow_;
}

bool CompanionApplicationDelegate::showPairingQRInFirstLaunchWindow(const CompanionPairingQRContent& content) {
  // Drawing comes first so that a failure leaves the model and the window as they were. The model
  // is then filled before the window is presented, so it comes up with the code in place.
  auto drawing = model_->drawPairingQR(content);
  if (!drawing) return false;
  model_->firstLaunchShowsQR = true;
  model_->firstLaunchPairingQR() = std::move(drawing);
  ensureFirstLaunchWindow().present();
  return true;
}

void CompanionApplicationDelegate::presentSettings() {
  // releaseModel leaves model_ null, and there is nothing to show settings for after that.
  if (!model_) return;
  if (!settingsWindow_) {
    settingsWindow_ = std::make_unique<ui::CompanionSettingsWindowHolder>(model_, desktopSettingsSeams(model_),
                                                                          options_.bundle.licensesFolder());
  }
  settingsWindow_->present();
}

void CompanionApplicationDelegate::applicationDidBecomeActive() {
  model_->bootstrap();
  // The menu bar is null until applicationDidFinishLaunching has made it, and an activation may
  // come earlier.
  if (menuBar_) menuBar_->applicationBecameActive();
}

void CompanionApplicationDelegate::recoverService() { model_->bootstrap(); }

// The watchdog stops first, then the control channel is invalidated, then
// the model's loops end. The listener stays as it is: the process ends.
void CompanionApplicationDelegate::applicationWillTerminate() {
  // A second call does nothing. The watchdog goes first so that a slow shutdown cannot be taken
  // for a hung main thread.
  if (terminated_) return;
  terminated_ = true;
  kLog.info("Terminating");
  if (mainThreadWatchdog_) mainThreadWatchdog_->stop();
  if (controlServer_) controlServer_->invalidate();
  controlServer_.reset();
  // The model itself is kept. releaseModel calls shutdown on it again before dropping it, so
  // shutdown has to accept a second call.
  model_->shutdown();
}

// Gathers the callbacks afresh for each request and leaves the decision to the free function of
// the same name. They capture this, and the clock is a local passed by address, so the handler
// must not keep dependencies after it returns.
std::string CompanionApplicationDelegate::handleControlRequest(CompanionControlRequest request) {
  ControlRequestHandlerDependencies dependencies;
  // Without a secure runtime there can be no streaming clients, so the count is 0.
  auto streaming = [this]() -> std::int64_t {
    const auto& runtime = model_->secureRuntime();
    return runtime ? static_cast<std::int64_t>(runtime->streamingClientCount()) : 0;
  };
  dependencies.streamingClientCount = streaming;
  dependencies.screenCapturePreflight = [this] {
    // Refreshes before reading, so that the answer does not rest on an older snapshot.
    model_->permissions()->refresh();
    return (*model_->permissions()->snapshot()).screenRecording == CompanionPermissionState::granted;
  };
  dependencies.hasPairedDevice = [this] { return hasPairedDevice(); };
  dependencies.refreshPermissionsReadyWithoutRestart = [this] { return model_->refreshPermissionsReadyWithoutRestart(); };
  dependencies.makePairingQRContent = [this] { return model_->makePairingQRContent(); };
  dependencies.showPairingQR = [this](const CompanionPairingQRContent& content) {
    if (!options_.pairingQRPresenter) {
      kLog.notice("No window can show a pairing QR code yet.");
      return CompanionPairingQRPresentation::failed;
    }
    return options_.pairingQRPresenter->showPairingQR(content);
  };
  // The built-in menu and the owner's hook are independent: with both present, both run.
  dependencies.showMenu = [this] {
    kLog.notice("Another copy was started: showing the menu.");
    if (menuBar_) menuBar_->showMenu();
    if (options_.showMenu) options_.showMenu();
  };
  base::SystemWallClock clock;
  dependencies.clock = &clock;
  return app::handleControlRequest(request, dependencies);
}

}  // namespace tandrel::app
