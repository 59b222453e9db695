/*
 * Supplies the app model with services that mostly answer with fixed values and do no real work.
 * Listener events and capture results are posted to manual executors of one scheduler, so they
 * arrive when settle() runs the queues and not inside the call that asked for them. The dependency
 * sets and the capture pipeline borrow the platform's executors and clocks by pointer or
 * reference, so the platform must outlive whatever uses them. The session given to the constructor
 * decides which permission backend is handed out.
 */
#include "shell/gallery/inert_companion_app_platform.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/companion_update_configuration.h"
#include "platform/icu/localized_standard_order.h"
#include "platform/qrencode/pairing_qr_image.h"
#include "shell/gallery/gallery_identity.h"

namespace tandrel::ui {
namespace {

constexpr const char* kCaptureUnavailable = "Screen capture is not available in the gallery.";

class GalleryAddresses final : public network::TailnetAddressResolving {
 public:
  std::vector<network::LocalTailnetAddress> localTailnetAddresses() const override {
    return galleryTailnetAddresses();
  }
};

// Reports ready after its start, and cancelled once after its cancel,
// without a socket.
class InertConnectionListener final : public network::ConnectionListener,
                                      public std::enable_shared_from_this<InertConnectionListener> {
 public:
  // Keeps a plain pointer to the executor, which must outlive the listener's last report. The
  // connection handler is dropped, so no connection ever arrives.
  void start(base::Executor& executor, EventHandler events, ConnectionHandler) override {
    executor_ = &executor;
    events_ = std::move(events);
    report(network::ConnectionListenerEvent::ready());
  }
  void cancel() override {
    // A repeated cancel reports nothing more, and before start() there is no executor to report
    // on. Cancelling does not withdraw a ready event that is still queued.
    if (cancelled_ || executor_ == nullptr) return;
    cancelled_ = true;
    report(network::ConnectionListenerEvent::cancelled());
  }

 private:
  void report(network::ConnectionListenerEvent event) {
    // The task holds a shared reference, so the listener survives until its event has run even if
    // the owner lets go. shared_from_this() needs the object to be owned by a shared_ptr, as the
    // factory below arranges.
    executor_->post([self = shared_from_this(), event = std::move(event)] {
      if (self->events_) self->events_(event);
    });
  }

  base::Executor* executor_ = nullptr;
  EventHandler events_;
  bool cancelled_ = false;
};

class InertConnectionListenerFactory final : public network::ConnectionListenerFactory {
 public:
  // Ignores the address and port and never fails, so each address gets its own listener and even a
  // port in use elsewhere reports ready.
  base::Expected<std::shared_ptr<network::ConnectionListener>, std::string> makeListener(
      const network::LocalTailnetAddress&, std::uint16_t) override {
    return std::shared_ptr<network::ConnectionListener>(std::make_shared<InertConnectionListener>());
  }
};

// Idle for good: a start fails as unavailable, a display listing is empty.
class InertScreenCapturePipeline final : public runtime::ScreenCapturePipeline {
 public:
  explicit InertScreenCapturePipeline(base::Executor& main) : main_(main) {}
  void start(runtime::ScreenCaptureStartRequest, ResultCompletion completion) override {
    // Posted, not called directly, so the caller returns from start() before it learns of the
    // failure. The other completions of this class follow the same pattern, and an empty one is
    // skipped.
    main_.post([completion = std::move(completion)] {
      if (completion) completion(runtime::ScreenCaptureFailure{kCaptureUnavailable});
    });
  }
  // Completes normally although nothing was running, so a caller that waits for the stop can go
  // on.
  void stop(Completion completion) override {
    main_.post([completion = std::move(completion)] {
      if (completion) completion();
    });
  }
  void reconfigureInPlace(runtime::ScreenCaptureReconfiguration, ResultCompletion completion) override {
    main_.post([completion = std::move(completion)] {
      if (completion) completion(runtime::ScreenCaptureFailure{kCaptureUnavailable, false, true});
    });
  }
  void availableDisplays(DisplaysCompletion completion) override {
    main_.post([completion = std::move(completion)] {
      if (completion) completion(std::vector<runtime::CaptureDisplayDescriptor>{});
    });
  }
  void recordAppliedInput(const protocol::CompanionRequestID&, std::chrono::nanoseconds) override {}
  const base::Published<runtime::ScreenCapturePipelineState>& state() const override { return state_; }
  void setExcludedWindowIDs(std::set<std::uint32_t>) override {}
  void requestKeyFrame() override {}
  std::int64_t replacedPendingFrameCount() const override { return 0; }
  // Dropped: failures reach the caller through the completions of start() and reconfigureInPlace()
  // alone.
  void setFailureHandler(FailureHandler) override {}
  void setEncodedFrameHandler(EncodedFrameHandler) override {}

 private:
  base::Executor& main_;
  // Nothing here assigns a new state, so it reads idle even after a failed start.
  base::Published<runtime::ScreenCapturePipelineState> state_{runtime::ScreenCapturePipelineIdle{}};
};

// The session stays unlocked.
class UnlockedSession final : public runtime::SessionLockMonitor {
 public:
  void start() override {}
  void stop() override {}
  // Holds a definite false, not an empty optional.
  std::optional<bool> isLocked() const override { return false; }
  void setChangeHandler(ChangeHandler) override {}
};

// An empty clipboard that keeps nothing written to it.
class InertPasteboard final : public runtime::Pasteboard {
 public:
  // A constant count means that a caller comparing counts sees no new content.
  std::int64_t changeCount() override { return 0; }
  // Completes before read() returns, unlike the capture pipeline, and does not check for an empty
  // completion, so the caller must pass a callable one.
  void read(std::vector<runtime::PasteboardType>, ReadCompletion completion) override {
    completion(std::make_shared<runtime::PasteboardReading>());
  }
  void write(runtime::PasteboardType, base::ByteView) override {}
};

// Overrides neither blocker query, so the base class's answers stand for both.
class GrantedPermissions final : public app::CompanionPermissionBackend {
 public:
  bool screenCaptureAccessGranted() override { return true; }
  bool accessibilityTrusted() override { return true; }
  bool screenRecordingGrantedToNewProcess() override { return true; }
};

// Denies all three checks and names the Wayland session as the blocker of both permissions, so the
// cause can be told along with the refusal.
class WaylandPermissions final : public app::CompanionPermissionBackend {
 public:
  bool screenCaptureAccessGranted() override { return false; }
  bool accessibilityTrusted() override { return false; }
  bool screenRecordingGrantedToNewProcess() override { return false; }
  std::optional<app::CompanionPermissionBlocker> screenCaptureBlocker() override {
    return app::CompanionPermissionBlocker::waylandSession;
  }
  std::optional<app::CompanionPermissionBlocker> accessibilityBlocker() override {
    return app::CompanionPermissionBlocker::waylandSession;
  }
};

// Registered, and every change succeeds without being kept.
class EnabledLoginItem final : public app::CompanionLaunchAtLoginServicing {
 public:
  // Constant, so the item still reads as registered after unregister() has reported success.
  std::int64_t status() const override { return 1; }
  base::Expected<void, app::CompanionLaunchAtLoginError> registerLoginItem() override { return {}; }
  void unregister(UnregisterCompletion completion) override { completion({}); }
  void openSystemSettingsLoginItems() override {}
};

// Only built for a configuration with a feed, which the gallery's bundle
// has not.
class InertUpdateDriver final : public app::CompanionUpdateDriving {
 public:
  bool canCheckForUpdates() const override { return false; }
  bool automaticallyChecksForUpdates() const override { return false; }
  void setAutomaticallyChecksForUpdates(bool) override {}
  void checkForUpdates() override {}
};

// Drops the callback, so no network change is ever announced.
class SilentPathMonitor final : public app::NetworkPathMonitor {
 public:
  void start(std::function<void()>) override {}
  void cancel() override {}
};

}  // namespace

class InertCompanionAppPlatform::FixedWallClock final : public base::WallClock {
 public:
  explicit FixedWallClock(std::chrono::system_clock::time_point now) : now_(now) {}
  std::chrono::system_clock::time_point now() const override { return now_; }

 private:
  std::chrono::system_clock::time_point now_;
};

// The header's initialisers for the scheduler, its executors and onMain_ run before these, in
// declaration order, so the main queue's scope is already open when the clock and resolver are
// made.
InertCompanionAppPlatform::InertCompanionAppPlatform(std::chrono::system_clock::time_point now, Session session)
    : wallClock_(std::make_unique<FixedWallClock>(now)),
      resolver_(std::make_shared<GalleryAddresses>()),
      session_(session) {}

// Defaulted here because the unique_ptr to FixedWallClock needs the complete type to delete it,
// and the header only declares that class.
InertCompanionAppPlatform::~InertCompanionAppPlatform() = default;

const base::WallClock& InertCompanionAppPlatform::wallClock() { return *wallClock_; }
const base::Clock& InertCompanionAppPlatform::clock() { return scheduler_; }

// Passes through to the real ICU ordering, so names sort by its rules and not by a fixed answer.
network::LocalizedNameOrder InertCompanionAppPlatform::nameOrder() { return platform::localizedStandardLess; }

// The executors and the clock are borrowed from this platform. The resolver is shared with
// addressResolver(), so both give the same addresses.
network::CompanionListener::Dependencies InertCompanionAppPlatform::listenerDependencies(
    std::function<bool()> accessibilityTrusted) {
  network::CompanionListener::Dependencies dependencies;
  dependencies.mainExecutor = &main_;
  dependencies.queue = &queue_;
  dependencies.clock = &scheduler_;
  dependencies.addressResolver = resolver_;
  dependencies.listenerFactory = std::make_shared<InertConnectionListenerFactory>();
  dependencies.accessibilityTrusted = std::move(accessibilityTrusted);
  return dependencies;
}

std::shared_ptr<runtime::ScreenCapturePipeline> InertCompanionAppPlatform::makeCapturePipeline() {
  return std::make_shared<InertScreenCapturePipeline>(main_);
}

runtime::CompanionServerRuntime::Dependencies InertCompanionAppPlatform::runtimeDependencies(
    std::function<bool()> accessibilityTrusted) {
  runtime::CompanionServerRuntime::Dependencies dependencies;
  dependencies.mainExecutor = &main_;
  // Lets the lambda capture the scheduler itself instead of `this`. The reference stays valid
  // after this function returns, for as long as the platform lives.
  base::ManualScheduler& scheduler = scheduler_;
  dependencies.makeChannelQueue = [&scheduler]() -> std::shared_ptr<base::Executor> {
    // Each channel gets an executor of its own, run by the same scheduler. The scheduler keeps
    // ownership, so the deleter does nothing; a default one would delete an object the shared_ptr
    // does not own.
    return {&scheduler.makeExecutor(), [](base::Executor*) {}};
  };
  dependencies.clock = &scheduler_;
  dependencies.wallClock = wallClock_.get();
  dependencies.sessionLockMonitor = std::make_shared<UnlockedSession>();
  dependencies.pasteboard = std::make_shared<InertPasteboard>();
  dependencies.accessibilityTrusted = std::move(accessibilityTrusted);
  return dependencies;
}

// Makes a new backend on each call; they hold no state, so separate callers get the same answers.
std::shared_ptr<app::CompanionPermissionBackend> InertCompanionAppPlatform::permissionBackend() {
  if (session_ == Session::wayland) return std::make_shared<WaylandPermissions>();
  return std::make_shared<GrantedPermissions>();
}

std::optional<base::Json> InertCompanionAppPlatform::bundleInformation() {
  return base::Json{{"CFBundleIdentifier", "com.quillfen.tandrel.companion"},
                    {std::string(app::kUpdateFeedURLKey), ""},
                    {std::string(app::kUpdatePublicKeyKey), ""}};
}

app::CompanionUpdateController::DriverFactory InertCompanionAppPlatform::updateDriverFactory() {
  // Captures nothing, so the factory and its drivers may outlive the platform.
  return [](const app::CompanionUpdateConfiguration&) { return std::make_unique<InertUpdateDriver>(); };
}

std::shared_ptr<app::CompanionLaunchAtLoginServicing> InertCompanionAppPlatform::launchAtLoginService() {
  return std::make_shared<EnabledLoginItem>();
}

std::unique_ptr<app::NetworkPathMonitor> InertCompanionAppPlatform::makePathMonitor() {
  return std::make_unique<SilentPathMonitor>();
}

// Draws with the real QR code maker, so the image depends on the link passed in.
std::optional<base::PngImage> InertCompanionAppPlatform::drawPairingQR(std::string_view link) {
  return platform::makePairingQRImage(link);
}

}  // namespace tandrel::ui
