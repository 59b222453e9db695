/*
 * Builds the parts the app needs from a Linux machine and hands them out on request. create()
 * opens the display, then sets up input, then capture; only a capture failure makes it fail, while
 * missing input, keyboard layout, system bus or network change reports are passed to report() and
 * the app goes on without them. The listener and runtime dependencies are bundled from these
 * shared parts, some as raw pointers or references, so the platform must outlive whatever is built
 * from them.
 */
#include "shell/linux/linux_companion_app_platform.h"

#include <cstdlib>

#include "app/companion_bundle_info.h"
#include "base/clock.h"
#include "base/log.h"
#include "capture/dedicated_thread_executor.h"
#include "shell/linux/unknown_session_lock_monitor.h"
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop
#include "platform/asio/tcp_listener.h"
#include "platform/autostart/system_companion_launch_at_login_service.h"
#include "platform/avahi/avahi_bonjour_advertiser.h"
#include "platform/icu/icu_unicode_text.h"
#include "platform/icu/localized_standard_order.h"
#include "platform/linuxfs/linux_companion_file_server.h"
#include "platform/logind/logind_session_lock_reader.h"
#include "platform/logind/logind_system_command_performer.h"
#include "platform/netif/system_tailnet_address_resolver.h"
#include "platform/netlink/netlink_path_monitor.h"
#include "platform/probe/screen_recording_probe.h"
#include "platform/process/relaunch_after_exit.h"
#include "platform/qrencode/pairing_qr_image.h"
#include "platform/procnet/tcp_listen_table.h"
#include "platform/sysinfo/companion_hardware_model.h"
#include "platform/update/after_per_user_install.h"
#include "platform/update/linux_companion_update_driver.h"
#include "platform/update_qt/qt_update_prompts.h"
#include "platform/wake/companion_bsd_wake_datagram_sender.h"
#include "platform/wake/system_wake_interface_source.h"
#include "platform/x11/x11_display_source.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11_gamma/gamma_curtain_backend.h"
#include "platform/x11_input/xtest_input_backend.h"
#include "platform/x11_permission/x11_permission_backend.h"
#include "platform/xdg/xdg_folders.h"
#include "platform/xkb/xkb_layout_observer.h"
#include "runtime/capture_pipeline_adapter.h"
#include "runtime/companion_stream_activity_store.h"
#include "runtime/polling_session_lock_monitor.h"

namespace tandrel::app {

base::Expected<std::unique_ptr<LinuxCompanionAppPlatform>, std::string> LinuxCompanionAppPlatform::create(
    platform::IoThreadPool& pool, Options options) {
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  auto machine = std::unique_ptr<LinuxCompanionAppPlatform>(new LinuxCompanionAppPlatform(pool, std::move(options)));
  const std::string& display = machine->options_.display;
  if (!display.empty()) {
    // One source of monitors serves input, capture and the display catalog.
    // Without RandR 1.5 the primary is taken to start at the root's origin
    // for input, and capture fails below.
    if (auto connection = platform::x11::XcbConnection::open(display)) {
      // May leave displays_ null when the server has no RandR 1.5 monitors.
      // X11CaptureStack::create then opens the display itself and returns the error that ends up
      // in the failure text.
      machine->displays_ = platform::x11::makeX11DisplaySource(std::move(*connection));
    }
    // Runs after displays_ is set, because the input backend takes it. A failure in here is only
    // reported and leaves inputBackend_ null.
    machine->setUpInput();
    // The null backend makes the stack choose its default, the x264 encoder.
    auto stack = X11CaptureStack::create(display, *machine->options_.mainExecutor, nullptr, machine->displays_);
    if (!stack) return base::unexpected("cannot capture the display " + display + ": " + stack.error());
    machine->captureStack_ = std::move(stack).value();
  }
  return machine;
}

// The listener, the background work and the file server each get a strand on the shared pool:
// tasks within one strand never overlap, and the strands need no locks for state that only one of
// them touches. The secret store gets a real thread instead, because a blocked call there would
// otherwise occupy a pool thread.
LinuxCompanionAppPlatform::LinuxCompanionAppPlatform(platform::IoThreadPool& pool, Options options)
    : pool_(pool),
      options_(std::move(options)),
      queue_(pool.makeStrand()),
      background_(pool.makeStrand()),
      secretStoreQueue_(std::make_unique<capture::DedicatedThreadExecutor>()),
      fileQueue_(pool.makeStrand()),
      resolver_(std::make_shared<platform::SystemTailnetAddressResolver>()) {}

// Defined here because the header only forward-declares the strand, pool and observer types, and
// unique_ptr needs them complete to delete them. Members go in reverse order of declaration:
// captureStack_ first, and updateWorker_ before the updatePool_ it runs on.
LinuxCompanionAppPlatform::~LinuxCompanionAppPlatform() = default;

void LinuxCompanionAppPlatform::stopCapture() {
  // Without a display there is no stack and nothing to stop.
  if (captureStack_) captureStack_->pipeline()->stop(nullptr);
}

void LinuxCompanionAppPlatform::restoreCurtainLeftovers() {
  if (options_.display.empty()) return;
  // These are the same keeper, display and state file that runtimeDependencies() gives the curtain
  // backend. Change both together, or the leftovers of one run will not be found by the next.
  platform::x11::restoreCurtainLeftovers(
      {options_.curtainKeeper.string(), options_.display, platform::x11::defaultCurtainStateFile(options_.display)});
}

// Input goes to the display through XTest; without XTest, input counts as
// not trusted and is refused.
void LinuxCompanionAppPlatform::setUpInput() {
  const std::string& display = options_.display;
  // Makes the check and calls it at once. On failure inputBackend_, keyboardLayout_ and
  // layoutObserver_ all stay null.
  if (!platform::x11::makeXTestTrustCheck(display)()) {
    report("no XTest on " + display + ": input is not posted");
    return;
  }
  // The cache is shared by three parties: the observer fills it, runtimeDependencies() passes it
  // on, and this object keeps it alive.
  keyboardLayout_ = std::make_shared<runtime::CompanionKeyboardLayoutCache>(platform::makeIcuUnicodeText());
  // The backend's text keys, which the observer leaves out of the tables.
  auto textKeys = std::make_shared<platform::xkb::TextKeyRemaps>();
  // textKeys goes to both the observer and the backend below, and must be the same object for the
  // observer to know which keys the backend has remapped.
  auto observer = platform::xkb::XkbLayoutObserver::create(display, keyboardLayout_, textKeys);
  if (observer) {
    layoutObserver_ = std::move(*observer);
  } else {
    // Not fatal: the backend is still made, and the cache is handed on without an observer to
    // update it.
    report("keyboard layout unknown: " + observer.error());
  }
  // Pointer positions are relative to the primary monitor.
  auto backend = platform::x11::makeXTestInputBackend(display, displays_, textKeys);
  if (!backend) {
    // The layout cache and any observer made above are kept, so a set keyboardLayout_ does not
    // imply a set inputBackend_.
    report("input is not posted: " + backend.error());
    return;
  }
  inputBackend_ = std::move(*backend);
}

void LinuxCompanionAppPlatform::observeKeyboardLayout() {
  // The observer is null without a display, without XTest or when its creation failed; the call
  // then does nothing.
  if (layoutObserver_) layoutObserver_->observeInputSourceChanges();
}

base::Executor& LinuxCompanionAppPlatform::backgroundExecutor() { return *background_; }
base::Executor& LinuxCompanionAppPlatform::secretStoreExecutor() { return *secretStoreQueue_; }
const base::WallClock& LinuxCompanionAppPlatform::wallClock() { return base::SystemWallClock::shared(); }
const base::Clock& LinuxCompanionAppPlatform::clock() { return base::SystemClock::shared(); }
network::LocalizedNameOrder LinuxCompanionAppPlatform::nameOrder() { return platform::localizedStandardLess; }

// Gathers what the TCP listener needs. mainExecutor, queue and clock are raw pointers, so the
// listener must be gone before this platform, which owns the strand behind queue.
network::CompanionListener::Dependencies LinuxCompanionAppPlatform::listenerDependencies(
    std::function<bool()> accessibilityTrusted) {
  network::CompanionListener::Dependencies dependencies;
  dependencies.mainExecutor = options_.mainExecutor;
  dependencies.queue = queue_.get();
  dependencies.clock = &base::SystemClock::shared();
  // The same resolver that addressResolver() returns, so both callers ask one object for the
  // tailnet addresses.
  dependencies.addressResolver = resolver_;
  dependencies.listenerFactory = platform::makeTcpListenerFactory(pool_.context());
  dependencies.advertiser = platform::makeAvahiBonjourAdvertiser(*options_.mainExecutor);
  dependencies.hardwareModel = platform::companionHardwareModel();
  dependencies.accessibilityTrusted = std::move(accessibilityTrusted);
  return dependencies;
}

// Needs a platform created with a display, since captureStack_ exists only then. Each call makes a
// new adapter, but all of them drive the one pipeline in the stack, so stopping it through
// stopCapture() affects every adapter.
std::shared_ptr<runtime::ScreenCapturePipeline> LinuxCompanionAppPlatform::makeCapturePipeline() {
  return std::make_shared<runtime::CapturePipelineAdapter>(captureStack_->pipeline());
}

// Gathers what the server runtime needs. Parts this machine lacks are left null, so a platform
// without a display yields no input backend, keyboard layout, display source or curtain backend.
runtime::CompanionServerRuntime::Dependencies LinuxCompanionAppPlatform::runtimeDependencies(
    std::function<bool()> accessibilityTrusted) {
  base::Executor& main = *options_.mainExecutor;
  platform::IoThreadPool& pool = pool_;
  runtime::CompanionServerRuntime::Dependencies dependencies;
  dependencies.mainExecutor = &main;
  // Each call makes a new strand, so channels do not wait in one another's queue. The lambda
  // captures the pool and not this, and so relies only on the pool, which outlives the platform.
  dependencies.makeChannelQueue = [&pool]() -> std::shared_ptr<base::Executor> { return pool.makeStrand(); };
  dependencies.clock = &base::SystemClock::shared();
  dependencies.wallClock = &base::SystemWallClock::shared();

  // Lock state and the system commands need logind on a system bus;
  // without one the lock state stays unknown and the commands are
  // unavailable.
  if (platform::LogindOptions::systemBusPresent()) {
    // The monitor gets a thread apart from the one made for the system commands below, so a slow
    // logind answer to one does not delay the other.
    dependencies.sessionLockMonitor = runtime::PollingSessionLockMonitor::create(
        main, std::make_shared<capture::DedicatedThreadExecutor>(),
        std::make_shared<platform::LogindSessionLockReader>(platform::LogindOptions::fromEnvironment()));
    dependencies.systemCommandPerformer = std::make_shared<platform::LogindSystemCommandPerformer>(
        platform::LogindSystemCommandPerformer::Options{platform::LogindOptions::fromEnvironment()});
    dependencies.systemCommandQueue = std::make_shared<capture::DedicatedThreadExecutor>();
  } else {
    // Here the command performer and its queue stay unset, while the monitor is still a real
    // object whose isLocked() answers nullopt.
    report("no system bus: lock state unknown, lock, sleep and log out unavailable");
    dependencies.sessionLockMonitor = std::make_shared<UnknownSessionLockMonitor>();
  }
  dependencies.streamActivity = nullptr;  // set by the caller, over the model's defaults
  dependencies.fileServer = platform::makeLinuxCompanionFileServer(*fileQueue_, main, std::nullopt);
  dependencies.pasteboard = options_.pasteboard;
  dependencies.accessibilityTrusted = std::move(accessibilityTrusted);
  // Null when the display is empty, XTest did not answer or the backend could not be made.
  dependencies.inputBackend = inputBackend_;
  dependencies.keyboardLayout = keyboardLayout_;
  // The displays come from the stack, so the runtime sees the same monitors as capture does.
  if (captureStack_) {
    dependencies.displaySource = captureStack_->displays();
    dependencies.curtainBackend = platform::x11::makeGammaCurtainBackend(
        {options_.curtainKeeper.string(), options_.display, platform::x11::defaultCurtainStateFile(options_.display)});
  }
  dependencies.wakeRelayService = runtime::CompanionWakeRelayService::create(
      {pool.makeStrand(), std::make_shared<platform::CompanionBSDWakeDatagramSender>(),
       std::make_shared<platform::SystemWakeInterfaceSource>()});
  return dependencies;
}

// Screen capture granted when the display answers a GetImage of the root,
// Accessibility when XTest answers; a new process's answer from the probe.
std::shared_ptr<CompanionPermissionBackend> LinuxCompanionAppPlatform::permissionBackend() {
  // Made once and then shared, so every caller gets the same backend. The check takes no lock, in
  // keeping with use on the main thread.
  if (!permissionBackend_) {
    permissionBackend_ = platform::x11::makeX11PermissionBackendOpening(
        options_.display, &platform::probe::screenRecordingGrantedToNewProcess);
  }
  return permissionBackend_;
}

namespace {

// The running copy's version, as generated into the bundle information.
std::string bundleVersion(const std::optional<base::Json>& information) {
  CompanionBundleInfo bundle;
  bundle.information = information;
  // An information dictionary without a version entry gives the version "0".
  return bundle.entry("CFBundleShortVersionString").value_or("0");
}

}  // namespace

// Called only for a usable configuration, which only per-user release builds
// have: copies from a build tree or a package leave the feed and key unset.
CompanionUpdateController::DriverFactory LinuxCompanionAppPlatform::updateDriverFactory() {
  // A null factory means no updater. Both are needed: defaults to hold the schedule, and quit to
  // end the running copy after an install.
  if (!options_.defaults || !options_.quit) return nullptr;
  // The factory captures this and must not be called once the platform is gone.
  return [this](const CompanionUpdateConfiguration& configuration) -> std::unique_ptr<CompanionUpdateDriving> {
    // The pool and its strand are made on the first call and reused by later ones, so an app that
    // never builds a driver starts no extra thread.
    if (!updatePool_) {
      updatePool_ = std::make_unique<platform::IoThreadPool>(1);
      updateWorker_ = updatePool_->makeStrand();
    }
    platform::LinuxCompanionUpdateSetup setup;
    setup.main = options_.mainExecutor;
    // Not owned by the driver: the strand belongs to this platform, so the driver has to go first.
    setup.worker = updateWorker_.get();
    setup.wallClock = &base::SystemWallClock::shared();
    setup.defaults = options_.defaults.get();
    setup.currentVersion = bundleVersion(options_.bundleInformation);
    // When the process cannot find its own path, the driver gets an empty one.
    setup.executable = platform::process::ownExecutable().value_or(std::filesystem::path());
    setup.dataHome = platform::xdg::userDataFolder();
    setup.stateHome = platform::xdg::userStateFolder();
    // Tests serve the feed with a CA of their own; verification stays on.
    if (const char* caFile = std::getenv("TANDREL_TEST_UPDATE_CA_FILE"); caFile != nullptr && *caFile == '/') {
      // Only an absolute path gets here: "/tmp/ca.pem" is taken, while "ca.pem" and an empty value
      // are ignored and caFile keeps its default.
      setup.caFile = caFile;
    }
    setup.prompts = std::make_unique<platform::QtUpdatePrompts>();
    platform::AfterPerUserInstall after;
    // Copied while setup is still whole; setup is moved away in the return below, so every use of
    // its fields must come before that.
    after.dataHome = setup.dataHome;
    after.autostartFolder = platform::xdg::userConfigFolder() / "autostart";
    after.quit = options_.quit;
    setup.afterInstall = platform::makeAfterPerUserInstall(std::move(after));
    return platform::makeLinuxCompanionUpdateDriver(configuration, std::move(setup));
  };
}

std::shared_ptr<CompanionLaunchAtLoginServicing> LinuxCompanionAppPlatform::launchAtLoginService() {
  // Each call builds a new service describing the running process; nothing is cached here.
  return std::make_shared<platform::autostart::SystemCompanionLaunchAtLoginService>(
      platform::autostart::SystemCompanionLaunchAtLoginService::forThisProcess());
}

std::unique_ptr<NetworkPathMonitor> LinuxCompanionAppPlatform::makePathMonitor() {
  auto monitor = platform::makeNetlinkPathMonitor(pool_.context());
  if (!monitor) {
    // The 5-second loop still finds every change.
    report("no network change reports: " + monitor.error());
    // Null tells the caller to do without change reports; the reason has already gone to report().
    return nullptr;
  }
  return std::move(*monitor);
}

std::optional<base::PngImage> LinuxCompanionAppPlatform::drawPairingQR(std::string_view link) {
  return platform::makePairingQRImage(link);
}

bool LinuxCompanionAppPlatform::vncFallbackAvailable() { return platform::vncServerListening(); }

// No arguments: any "--" argument would make the new copy a command-line tool.
bool LinuxCompanionAppPlatform::relaunchAfterExit() { return platform::process::relaunchAfterExit({}); }

void LinuxCompanionAppPlatform::requestTermination() {
  if (options_.quit) {
    // Calls the same function the updater gets as after.quit, so a requested end and an update
    // leave by one route.
    options_.quit();
    return;
  }
  base::Logger("app").info("Termination requested, but nothing here runs an event loop to quit");
}

}  // namespace tandrel::app
