#include "harness/companion_harness.h"

#include <algorithm>
#include <chrono>
#include <future>

#include "app/companion_configuration_store.h"
#include "base/json.h"
#include "fakes/runtime/fake_pasteboard.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "harness/common_free_port.h"
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/filestore/file_secret_store.h"
#include "platform/netif/system_tailnet_address_resolver.h"

namespace tandrel::testing {
namespace {

// The address listeners report one by one; when one of them does not come,
// the announcement goes out with the others after this long.
constexpr std::chrono::seconds kPartialAnnouncementDelay{5};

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
  // The closed sessions' channels finish on queues of their own that cannot
  // be waited for; the owner drains the pool next.
}

// The port is fixed before the model reads the settings: the one asked
// for, or one free on every tailnet address (every local address while
// there is none yet).
base::Expected<void, std::string> CompanionHarness::writeSettings() {
  std::uint16_t port = options_.port;
  if (port == 0) {
    std::vector<std::string> addresses;
    for (const auto& address : platform::SystemTailnetAddressResolver().localTailnetAddresses()) {
      addresses.push_back(address.address);
    }
    if (addresses.empty()) addresses = {"0.0.0.0"};
    auto free = commonFreePort(addresses);
    if (!free) return base::unexpected("cannot find a free port: " + free.error());
    port = *free;
  }
  app::CompanionConfigurationStore store(defaults_);
  app::CompanionConfiguration settings = store.current();
  settings.isListenerEnabled = true;  // the harness exists to listen
  settings.listenPort = port;
  auto validated = settings.validated();
  if (!validated) return base::unexpected("invalid settings: " + validated.error().errorDescription());
  if (auto stored = store.publishAndStore(*validated); !stored) {
    return base::unexpected("cannot store the settings: " + stored.error().message);
  }
  return {};
}

void CompanionHarness::launch() {
  if (stopping_) return;
  app::LinuxCompanionAppPlatform::Options machine;
  machine.mainExecutor = main_.get();
  machine.display = options_.display;
  machine.advertise = options_.advertise;
  machine.curtainKeeper = TANDREL_CURTAIN_KEEPER;
  machine.transfersFolder = paths_.transfersFolder;
  machine.pasteboard = pasteboard_;
  if (options_.display.empty()) machine.capture = std::make_shared<FakeScreenCapturePipeline>();
  std::weak_ptr<CompanionHarness> weak = weak_from_this();
  machine.report = [weak](const std::string& line) {
    if (auto self = weak.lock()) self->reportStatus(line);
  };
  auto platform = app::LinuxCompanionAppPlatform::create(pool_, std::move(machine));
  if (!platform) {
    fail(platform.error());
    return;
  }
  platform_ = std::move(*platform);
  platform_->restoreCurtainLeftovers();

  defaults_ = std::make_shared<platform::JsonFileUserDefaults>(paths_.defaultsFile);
  if (auto written = writeSettings(); !written) {
    fail(written.error());
    return;
  }
  app::CompanionAppModel::Given given;
  given.defaults = defaults_;
  given.secretStore = std::make_shared<platform::FileSecretStore>(paths_.secretsFolder);
  // Tests in namespaces have no avahi-daemon: a listener that advertises
  // nothing.
  if (!options_.advertise) given.listener = platform_->makeUnadvertisedListener();
  model_ = app::CompanionAppModel::create(*platform_, std::move(given));

  stateSubscription_ = model_->listener()->state().subscribe([weak](const network::CompanionListenerState& state) {
    if (auto self = weak.lock()) self->handleState(state);
  });
  identitySubscription_ = model_->pairing()->identityError().subscribe([weak](const std::optional<std::string>& error) {
    if (auto self = weak.lock()) self->handleIdentityError(error);
  });
  platform_->observeKeyboardLayout();
  model_->bootstrap();
}

void CompanionHarness::handleIdentityError(const std::optional<std::string>& error) {
  if (error) fail("cannot load the companion's identity: " + *error);
}

void CompanionHarness::handleState(const network::CompanionListenerState& state) {
  using Kind = network::CompanionListenerState::Kind;
  // Stopped and starting pass by on every restart; they tell nothing.
  if (state.kind == Kind::waitingForTailnet) {
    reportStatus(state.statusText() + " (" +
                 network::CompanionListenerError::tailnetInterfaceUnavailable().errorDescription() + ")");
  }
  if (state.kind == Kind::ready || state.kind == Kind::failed) reportStatus(state.statusText());
  if (state.kind == Kind::ready) {
    announceIfListening(false);
    if (!announced_ && !partialAnnouncement_.isScheduled()) {
      std::weak_ptr<CompanionHarness> weak = weak_from_this();
      partialAnnouncement_ = main_->postAfter(kPartialAnnouncementDelay, [weak] {
        if (auto self = weak.lock()) self->announceIfListening(true);
      });
    }
  }
  // At start this means no address could be listened on (a port in use,
  // say); later, the model's recovery restarts the listener.
  if (state.kind == Kind::failed && !announced_) fail("cannot listen: " + state.message);
}

void CompanionHarness::announceIfListening(bool acceptPartial) {
  if (announced_ || stopping_ || failed_ || !model_) return;
  const network::CompanionListenerState& state = *model_->listener()->state();
  if (state.kind != network::CompanionListenerState::Kind::ready) return;
  const auto current = platform_->addressResolver()->localTailnetAddresses();
  const bool complete = std::ranges::all_of(current, [&](const network::LocalTailnetAddress& address) {
    return std::ranges::find(state.addresses, address.address) != state.addresses.end();
  });
  if (!complete && !acceptPartial) return;

  model_->createPairingCode();
  const auto& invitation = *model_->pairing()->activeInvitation();
  if (model_->lastError()->has_value() || !invitation) {
    fail("cannot open a pairing invitation: " + model_->lastError()->value_or("none opened"));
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
  partialAnnouncement_.cancel();
  reports_.announce(*text);
}

void CompanionHarness::reportStatus(const std::string& line) {
  if (line == lastStatus_) return;
  lastStatus_ = line;
  reports_.status(line);
}

void CompanionHarness::fail(const std::string& reason) {
  if (failed_ || stopping_) return;
  failed_ = true;
  if (model_) model_->shutdown();
  reports_.fatal(reason);
}

void CompanionHarness::tearDown() {
  stopping_ = true;
  partialAnnouncement_.cancel();
  stateSubscription_.reset();
  identitySubscription_.reset();
  if (model_) {
    model_->shutdown();
    // Stopping the listener cancels every connection and stops the runtime.
    model_->listener()->stop();
  }
  if (platform_) platform_->stopCapture();
  model_.reset();
  pasteboard_.reset();  // on the main executor, where the clipboard lives
  defaults_.reset();
  // The platform's queues stay until the owner has drained the pool: the
  // cancelled sockets still report on them.
}

}  // namespace tandrel::testing
