#include "harness/companion_harness.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>

#include "app/companion_runtime_attachment.h"
#include "base/json.h"
#include "capture/dedicated_thread_executor.h"
#include "fakes/runtime/fake_pasteboard.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "fakes/runtime/fake_session_lock_monitor.h"
#include "harness/common_free_port.h"
#include "harness/stored_configuration_reader.h"
#include "network/pairing_metadata_store.h"
#include "platform/asio/tcp_listener.h"
#include "platform/avahi/avahi_bonjour_advertiser.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/filestore/file_secret_store.h"
#include "platform/icu/icu_unicode_text.h"
#include "platform/icu/localized_standard_order.h"
#include "platform/logind/logind_session_lock_reader.h"
#include "platform/logind/logind_system_command_performer.h"
#include "platform/linuxfs/linux_companion_file_server.h"
#include "platform/netif/system_tailnet_address_resolver.h"
#include "platform/sysinfo/companion_hardware_model.h"
#include "platform/wake/companion_bsd_wake_datagram_sender.h"
#include "platform/wake/system_wake_interface_source.h"
#include "platform/x11/x11_display_source.h"
#include "platform/x11_gamma/gamma_curtain_backend.h"
#include "platform/x11_input/xtest_input_backend.h"
#include "runtime/capture_pipeline_adapter.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_hello.h"
#include "runtime/companion_stream_activity_store.h"
#include "runtime/polling_session_lock_monitor.h"

namespace tandrel::testing {
namespace {

// How often the app checks whether the listener must be started again.
constexpr std::chrono::seconds kRecoveryInterval{5};
constexpr std::chrono::seconds kInvitationLifetime{300};

}  // namespace

std::shared_ptr<CompanionHarness> CompanionHarness::create(platform::IoThreadPool& pool, HarnessOptions options,
                                                           HarnessStatePaths paths, Reports reports,
                                                           Desktop desktop) {
  return std::shared_ptr<CompanionHarness>(
      new CompanionHarness(pool, std::move(options), std::move(paths), std::move(reports), std::move(desktop)));
}

CompanionHarness::CompanionHarness(platform::IoThreadPool& pool, HarnessOptions options, HarnessStatePaths paths,
                                   Reports reports, Desktop desktop)
    : pool_(pool),
      options_(std::move(options)),
      paths_(std::move(paths)),
      reports_(std::move(reports)),
      main_(std::move(desktop.mainExecutor)),
      queue_(pool.makeStrand()),
      background_(pool.makeStrand()),
      fileQueue_(pool.makeStrand()),
      pasteboard_(std::move(desktop.pasteboard)) {
  if (!main_) main_ = pool.makeStrand();
  if (!pasteboard_) pasteboard_ = std::make_shared<FakePasteboard>();
}

CompanionHarness::~CompanionHarness() = default;

void CompanionHarness::start() {
  std::weak_ptr<CompanionHarness> weak = weak_from_this();
  main_->post([weak] {
    if (auto self = weak.lock()) self->launch();
  });
}

void CompanionHarness::shutdown() {
  std::promise<void> stopped;
  main_->post([this, &stopped] {
    tearDown();
    stopped.set_value();
  });
  stopped.get_future().wait();
  // Reports of the cancelled sockets that are still queued find nobody.
  std::promise<void> flushed;
  queue_->post([&flushed] { flushed.set_value(); });
  flushed.get_future().wait();
  // The closed sessions' channels finish on queues of their own that cannot
  // be waited for; the owner drains the pool next.
}

// The keeper beside the harness in the build tree; the state file in the
// user's runtime folder, where a crash leaves it for the next start.
platform::x11::GammaCurtainPaths CompanionHarness::curtainPaths() const {
  return {TANDREL_CURTAIN_KEEPER, options_.display, platform::x11::defaultCurtainStateFile(options_.display)};
}

void CompanionHarness::launch() {
  if (stopping_) return;
  // Screens a killed companion left black come back first.
  if (!options_.display.empty()) platform::x11::restoreCurtainLeftovers(curtainPaths());
  defaults_ = std::make_shared<platform::JsonFileUserDefaults>(paths_.defaultsFile);
  configurationStore_ = std::make_shared<app::CompanionConfigurationStore>(defaults_);
  addressResolver_ = std::make_shared<platform::SystemTailnetAddressResolver>();

  network::SecurePairingCoordinator::Dependencies pairing;
  pairing.secretStore = std::make_shared<platform::FileSecretStore>(paths_.secretsFolder);
  pairing.metadataStore = std::make_shared<network::UserDefaultsPairingMetadataStore>(defaults_);
  pairing.clock = &base::SystemWallClock::shared();
  pairing.mainExecutor = main_.get();
  pairing.backgroundExecutor = background_.get();
  pairing.nameOrder = platform::localizedStandardLess;
  coordinator_ = network::SecurePairingCoordinator::create(std::move(pairing));

  std::weak_ptr<CompanionHarness> weak = weak_from_this();
  coordinator_->loadIdentity([weak] {
    if (auto self = weak.lock()) self->identityLoaded();
  });
}

void CompanionHarness::identityLoaded() {
  if (stopping_) return;
  if (!coordinator_->identity()) {
    fail("cannot load the companion's identity: " + coordinator_->identityError()->value_or("no reason given"));
    return;
  }
  setUpInput();
  createListener();
  attachRuntime();
  startListener();
  scheduleRecovery();
}

// Input goes to the X display named by $DISPLAY, through XTest; without
// one, or without XTest, input counts as not trusted and is refused.
void CompanionHarness::setUpInput() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    reportStatus("no X display: input is not posted");
    return;
  }
  inputTrusted_ = platform::x11::makeXTestTrustCheck(display);
  if (!inputTrusted_()) {
    reportStatus(std::string("no XTest on ") + display + ": input is not posted");
    inputTrusted_ = nullptr;
    return;
  }
  keyboardLayout_ = std::make_shared<runtime::CompanionKeyboardLayoutCache>(platform::makeIcuUnicodeText());
  // The backend's text keys, which the observer leaves out of the tables.
  auto textKeys = std::make_shared<platform::xkb::TextKeyRemaps>();
  auto observer = platform::xkb::XkbLayoutObserver::create(display, keyboardLayout_, textKeys);
  if (observer) {
    layoutObserver_ = std::move(*observer);
    layoutObserver_->observeInputSourceChanges();
  } else {
    reportStatus("keyboard layout unknown: " + observer.error());
  }
  // Pointer positions are relative to the primary monitor; without RandR
  // 1.5 the primary is taken to start at the root's origin.
  if (auto connection = platform::x11::XcbConnection::open(display)) {
    inputDisplays_ = platform::x11::makeX11DisplaySource(std::move(*connection));
  }
  auto backend = platform::x11::makeXTestInputBackend(display, inputDisplays_, textKeys);
  if (!backend) {
    reportStatus("input is not posted: " + backend.error());
    inputTrusted_ = nullptr;
    return;
  }
  inputBackend_ = std::move(*backend);
}

void CompanionHarness::createListener() {
  network::CompanionListener::Dependencies dependencies;
  dependencies.mainExecutor = main_.get();
  dependencies.queue = queue_.get();
  dependencies.clock = &base::SystemClock::shared();
  dependencies.addressResolver = addressResolver_;
  dependencies.listenerFactory = platform::makeTcpListenerFactory(pool_.context());
  if (options_.advertise) dependencies.advertiser = platform::makeAvahiBonjourAdvertiser(*main_);
  dependencies.hardwareModel = platform::companionHardwareModel();
  dependencies.accessibilityTrusted = inputTrusted_;
  listener_ = network::CompanionListener::create(std::move(dependencies));

  std::weak_ptr<CompanionHarness> weak = weak_from_this();
  stateSubscription_ = listener_->state().subscribe([weak](const network::CompanionListenerState& state) {
    if (auto self = weak.lock()) self->handleState(state);
  });
}

// Builds the runtime over the coordinator and the stand-in host services,
// and wires it both ways with the listener; every closure holds its target
// weakly.
void CompanionHarness::attachRuntime() {
  // With a system bus, lock state and system commands go to logind (and the
  // session manager); without one the lock state stays unknown and the
  // commands are unavailable.
  const bool hasSystemBus = platform::LogindOptions::systemBusPresent();
  std::shared_ptr<runtime::SessionLockMonitor> lockMonitor;
  if (hasSystemBus) {
    lockMonitor = runtime::PollingSessionLockMonitor::create(
        *main_, std::make_shared<capture::DedicatedThreadExecutor>(),
        std::make_shared<platform::LogindSessionLockReader>(platform::LogindOptions::fromEnvironment()));
  } else {
    lockMonitor = std::make_shared<FakeSessionLockMonitor>();
  }
  lockMonitor_ = lockMonitor;

  platform::IoThreadPool& pool = pool_;
  runtime::CompanionServerRuntime::Dependencies dependencies;
  dependencies.mainExecutor = main_.get();
  dependencies.makeChannelQueue = [&pool]() -> std::shared_ptr<base::Executor> { return pool.makeStrand(); };
  dependencies.clock = &base::SystemClock::shared();
  dependencies.wallClock = &base::SystemWallClock::shared();
  dependencies.pairing = coordinator_;
  dependencies.capture = std::make_shared<FakeScreenCapturePipeline>();
  if (!options_.display.empty()) {
    auto stack = X11CaptureStack::create(options_.display, *main_);
    if (!stack) {
      fail("cannot capture the display " + options_.display + ": " + stack.error());
      return;
    }
    captureStack_ = std::move(stack).value();
    dependencies.capture = std::make_shared<runtime::CapturePipelineAdapter>(captureStack_->pipeline());
    dependencies.displaySource = captureStack_->displays();
    dependencies.curtainBackend = platform::x11::makeGammaCurtainBackend(curtainPaths());
  }
  dependencies.configurationStore = std::make_shared<StoredConfigurationReader>(configurationStore_);
  dependencies.streamActivity = std::make_shared<runtime::CompanionStreamActivityStore>(defaults_);
  // The transfers folder lives in the state folder, so tests own it; a
  // strand of its own serialises the file work, off the main strand.
  dependencies.fileServer =
      platform::makeLinuxCompanionFileServer(*fileQueue_, *main_, paths_.transfersFolder);
  dependencies.sessionLockMonitor = lockMonitor_;
  dependencies.pasteboard = pasteboard_;
  dependencies.accessibilityTrusted = inputTrusted_;
  dependencies.inputBackend = inputBackend_;
  dependencies.keyboardLayout = keyboardLayout_;
  if (hasSystemBus) {
    dependencies.systemCommandPerformer = std::make_shared<platform::LogindSystemCommandPerformer>(
        platform::LogindSystemCommandPerformer::Options{platform::LogindOptions::fromEnvironment()});
    dependencies.systemCommandQueue = std::make_shared<capture::DedicatedThreadExecutor>();
  }
  dependencies.wakeRelayService = runtime::CompanionWakeRelayService::create(
      {pool.makeStrand(), std::make_shared<platform::CompanionBSDWakeDatagramSender>(),
       std::make_shared<platform::SystemWakeInterfaceSource>()});

  // Capture is granted when the display could be opened for it; input
  // where XTest answers.
  const bool capturing = captureStack_ != nullptr;
  runtime_ = app::attachSecureRuntime(*listener_, std::move(dependencies), [trusted = inputTrusted_, capturing] {
    network::CompanionPermissionSnapshot permissions;
    permissions.screenRecordingGranted = capturing;
    permissions.accessibilityGranted = trusted && trusted();
    return permissions;
  });
}

void CompanionHarness::startListener() {
  if (stopping_ || failed_) return;
  std::vector<std::string> addresses;
  for (const auto& address : addressResolver_->localTailnetAddresses()) addresses.push_back(address.address);
  if (!port_ && options_.port != 0) port_ = options_.port;
  if (!port_) {
    // Any port: one that every address has free, chosen once.
    if (addresses.empty()) {
      reportWaiting();
      return;
    }
    auto port = commonFreePort(addresses);
    if (!port) {
      fail("cannot find a free port: " + port.error());
      return;
    }
    port_ = *port;
  }

  app::CompanionConfiguration settings = configurationStore_->current();
  settings.isListenerEnabled = true;  // the harness exists to listen
  settings.listenPort = *port_;
  auto validated = settings.validated();
  if (!validated) {
    fail("invalid settings: " + validated.error().errorDescription());
    return;
  }
  // The listener takes the name, fingerprint and VNC flag from here and
  // builds each connection's hello afresh.
  protocol::CompanionHello hello(validated->bonjourName, coordinator_->identity()->fingerprint(),
                                 protocol::advertisedCapabilities(isAccessibilityTrusted()),
                                 /*vncFallbackAvailable=*/false, platform::companionHardwareModel());
  startedAddresses_ = std::move(addresses);
  auto started = listener_->start({true, validated->listenPort, validated->bonjourName}, std::move(hello));
  if (started) return;
  // Waiting for the tailnet is reported with the state; the recovery check
  // starts the listener again.
  if (started.error().kind == network::CompanionListenerStartError::Kind::tailnetInterfaceUnavailable) return;
  if (!announced_) {
    fail("cannot listen: " + started.error().description);
  } else {
    reportStatus("cannot listen: " + started.error().description);
  }
}

void CompanionHarness::handleState(const network::CompanionListenerState& state) {
  using Kind = network::CompanionListenerState::Kind;
  // Stopped and starting pass by on every restart; they tell nothing.
  if (state.kind == Kind::waitingForTailnet) reportWaiting();
  if (state.kind == Kind::ready || state.kind == Kind::failed) reportStatus(state.statusText());
  if (state.kind == Kind::ready) announceIfListening(false);
  // At start this means no address could be listened on (a port in use,
  // say); later, the recovery check restarts the listener.
  if (state.kind == Kind::failed && !announced_) {
    fail("cannot listen: " + state.message);
  }
}

void CompanionHarness::announceIfListening(bool acceptPartial) {
  if (announced_ || stopping_ || failed_ || !listener_) return;
  const network::CompanionListenerState& state = *listener_->state();
  if (state.kind != network::CompanionListenerState::Kind::ready) return;
  const bool complete = std::ranges::all_of(startedAddresses_, [&](const std::string& address) {
    return std::ranges::find(state.addresses, address) != state.addresses.end();
  });
  // The address listeners report one by one; wait for all of them unless
  // one of them does not come.
  if (!complete && !acceptPartial) return;

  auto invitation = coordinator_->beginPairing(std::nullopt, kInvitationLifetime);
  if (!invitation) {
    fail("cannot open a pairing invitation: " + network::errorDescription(invitation.error()));
    return;
  }
  base::ObjectWriter line;
  line.set("port", state.port)
      .set("addresses", state.addresses)
      .set("code", invitation->verificationCode)
      .set("fingerprint", invitation->companionFingerprint)
      .set("invitationID", invitation->id);
  auto text = base::dumpJson(line.take());
  if (!text) {
    fail("cannot write the announcement: " + text.error().message);
    return;
  }
  announced_ = true;
  reports_.announce(*text);
}

void CompanionHarness::scheduleRecovery() {
  std::weak_ptr<CompanionHarness> weak = weak_from_this();
  recoveryTask_ = main_->postAfter(kRecoveryInterval, [weak] {
    if (auto self = weak.lock()) self->recover();
  });
}

// What the app does every few seconds: follow the tailnet addresses and
// start again when the listener lost its footing.
void CompanionHarness::recover() {
  if (stopping_ || failed_) return;
  listener_->refreshAddressListeners();
  announceIfListening(true);
  if (listener_->needsRecovery()) startListener();
  scheduleRecovery();
}

void CompanionHarness::reportStatus(const std::string& line) {
  if (line == lastStatus_) return;
  lastStatus_ = line;
  reports_.status(line);
}

void CompanionHarness::reportWaiting() {
  reportStatus(network::CompanionListenerState::waitingForTailnet().statusText() + " (" +
               network::CompanionListenerError::tailnetInterfaceUnavailable().errorDescription() + ")");
}

void CompanionHarness::fail(const std::string& reason) {
  if (failed_ || stopping_) return;
  failed_ = true;
  recoveryTask_.cancel();
  reports_.fatal(reason);
}

void CompanionHarness::tearDown() {
  stopping_ = true;
  recoveryTask_.cancel();
  stateSubscription_.reset();
  // Stopping the listener cancels every connection and stops the runtime.
  if (listener_) listener_->stop();
  if (lockMonitor_) lockMonitor_->setChangeHandler(nullptr);
  listener_.reset();
  if (captureStack_) captureStack_->pipeline()->stop(nullptr);
  runtime_.reset();
  captureStack_.reset();
  lockMonitor_.reset();
  pasteboard_.reset();  // on the main executor, where the clipboard lives
  coordinator_.reset();
  configurationStore_.reset();
  addressResolver_.reset();
  defaults_.reset();
}

}  // namespace tandrel::testing
