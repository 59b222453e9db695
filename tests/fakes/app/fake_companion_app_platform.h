/*
 * Lets the app model run without a real machine. Main-thread, listener and channel work goes to
 * executors of one manual scheduler, background and secret-store work waits in a held executor,
 * and most host services are fakes. The model gets its collaborators through the overridden
 * methods, while the test reaches the same objects through the public members, setting answers
 * beforehand and reading counters afterwards. Nothing advances by itself: the test releases the
 * held work, reports sockets ready or fires a path change, and runs the scheduler.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/companion_app_platform.h"
#include "app/companion_update_configuration.h"
#include "base/base64.h"
#include "base/manual_executor.h"
#include "fakes/app/atomic_permission_blocker.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/held_executor.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/network/fake_connection_listener.h"
#include "fakes/network/fake_tailnet_address_resolver.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "platform/qrencode/pairing_qr_image.h"
#include "platform/icu/localized_standard_order.h"
#include "support/runtime_test_dependencies.h"

namespace tandrel::testing {

// A path monitor the test fires by hand.
class FakeNetworkPathMonitor final : public app::NetworkPathMonitor {
 public:
  // Held jointly by test and monitor, because the monitor itself is handed away in a unique_ptr.
  // The record outlives it, so a test can still read `cancelled` after the monitor is destroyed.
  struct Record {
    std::function<void()> onChange;
    bool cancelled = false;
  };
  explicit FakeNetworkPathMonitor(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  void start(std::function<void()> onChange) override { record_->onChange = std::move(onChange); }
  // Only sets the flag and keeps `onChange`, so a change fired after the cancel still reaches the
  // callback.
  void cancel() override { record_->cancelled = true; }

 private:
  std::shared_ptr<Record> record_;
};

// Counts how often the permissions were asked.
class CountingPermissionBackend final : public app::CompanionPermissionBackend {
 public:
  // The one query that is counted; the other permission questions answer without leaving a trace.
  bool screenCaptureAccessGranted() override {
    ++screenCaptureChecks;
    return screenCaptureGranted;
  }
  bool accessibilityTrusted() override { return trusted; }
  bool screenRecordingGrantedToNewProcess() override { return grantedToNewProcess; }
  std::optional<app::CompanionPermissionBlocker> screenCaptureBlocker() override { return screenBlocker; }
  std::optional<app::CompanionPermissionBlocker> accessibilityBlocker() override { return inputBlocker; }
  void requestScreenCaptureAccess() override { ++accessRequests; }
  // What the session lacks; none: a grant may come.
  AtomicPermissionBlocker screenBlocker;
  AtomicPermissionBlocker inputBlocker;
  // Independent of `screenCaptureGranted`, so a test can describe a grant that a new process would
  // have and this one lacks. Atomic, like its neighbours, so that a test can change it while
  // another thread reads.
  std::atomic<bool> grantedToNewProcess{false};
  std::atomic<int> accessRequests{0};
  std::atomic<bool> screenCaptureGranted{true};
  std::atomic<bool> trusted{true};
  std::atomic<int> screenCaptureChecks{0};
};

// A login-item service that counts status reads.
class CountingLaunchAtLoginService final : public app::CompanionLaunchAtLoginServicing {
 public:
  std::int64_t status() const override {
    ++statusReads;
    return 0;
  }
  base::Expected<void, app::CompanionLaunchAtLoginError> registerLoginItem() override { return {}; }
  // Completes before `unregister` returns, so the caller sees its completion run inside its own
  // call.
  void unregister(UnregisterCompletion completion) override { completion({}); }
  void openSystemSettingsLoginItems() override {}
  // Mutable because `status()` is const. It is a plain int, so status reads and the test's check
  // must not race on different threads.
  mutable int statusReads = 0;
};

// An updater that counts the controller's refreshes.
class CountingUpdateDriver final : public app::CompanionUpdateDriving {
 public:
  // The counter belongs to whoever builds the driver and must outlive it; the count stays readable
  // after the driver is gone.
  explicit CountingUpdateDriver(int& reads) : reads_(reads) {}
  bool canCheckForUpdates() const override {
    // A refresh is recognised by this one read. `automaticallyChecksForUpdates` adds nothing, so a
    // refresh that asks both once counts as one.
    ++reads_;
    return true;
  }
  bool automaticallyChecksForUpdates() const override { return false; }
  void setAutomaticallyChecksForUpdates(bool) override {}
  void checkForUpdates() override {}

 private:
  int& reads_;
};

// The model's machine on virtual time: every queue is a manual executor of
// one scheduler, the listener's sockets are fakes, and the runtime's host
// services are the runtime tests' fakes. Counts what the model builds.
class FakeCompanionAppPlatform final : public app::CompanionAppPlatform {
 public:
  base::Executor& mainExecutor() override { return main; }
  base::Executor& backgroundExecutor() override { return background; }
  base::Executor& secretStoreExecutor() override { return background; }
  const base::WallClock& wallClock() override { return wall; }
  const base::Clock& clock() override { return scheduler; }
  network::LocalizedNameOrder nameOrder() override { return platform::localizedStandardLess; }
  std::shared_ptr<network::TailnetAddressResolving> addressResolver() override { return resolver; }

  // The executors and the clock are passed as raw pointers to members of this platform, so it must
  // outlive every listener built from them.
  network::CompanionListener::Dependencies listenerDependencies(std::function<bool()> trusted) override {
    ++listenersBuilt;
    network::CompanionListener::Dependencies dependencies;
    dependencies.mainExecutor = &main;
    dependencies.queue = &queue;
    dependencies.clock = &scheduler;
    dependencies.addressResolver = resolver;
    dependencies.listenerFactory = sockets;
    dependencies.accessibilityTrusted = std::move(trusted);
    return dependencies;
  }
  // Hands out the same pipeline on each call rather than a new one, so state left by one user is
  // seen by the next.
  std::shared_ptr<runtime::ScreenCapturePipeline> makeCapturePipeline() override {
    if (realCapture) return realCapture;
    return neighbours.capture;
  }
  // Starts from the runtime tests' dependencies, then replaces the executor, the channel queues
  // and both clocks, so that the runtime shares the model's virtual time. The function passed in
  // is ignored.
  runtime::CompanionServerRuntime::Dependencies runtimeDependencies(std::function<bool()>) override {
    auto dependencies = runtimeTestDependencies(neighbours, defaults);
    dependencies.mainExecutor = &main;
    base::ManualScheduler& shared = scheduler;
    dependencies.makeChannelQueue = [&shared]() -> std::shared_ptr<base::Executor> {
      // Each channel gets an executor of its own. The scheduler owns it, so the deleter does
      // nothing; the default one would delete an object the pointer does not own.
      return {&shared.makeExecutor(), [](base::Executor*) {}};
    };
    dependencies.clock = &scheduler;
    dependencies.wallClock = &wall;
    return dependencies;
  }
  std::shared_ptr<app::CompanionPermissionBackend> permissionBackend() override { return permissionsAsked; }
  // A usable update configuration, so the controller has an updater.
  std::optional<base::Json> bundleInformation() override {
    return base::Json{{std::string(app::kUpdateFeedURLKey), "https://updates.example.org/feed.xml"},
                      {std::string(app::kUpdatePublicKeyKey), base::base64Encode(base::Bytes(32, 7))}};
  }
  app::CompanionUpdateController::DriverFactory updateDriverFactory() override {
    // Counts when the factory is called, not when it is fetched. It captures the platform, which
    // must therefore outlive the factory and its drivers.
    return [this](const app::CompanionUpdateConfiguration&) {
      ++updatersBuilt;
      return std::make_unique<CountingUpdateDriver>(updateRefreshes);
    };
  }
  std::shared_ptr<app::CompanionLaunchAtLoginServicing> launchAtLoginService() override {
    // Counts requests for the service; the object returned is the same each time.
    ++loginItemsBuilt;
    return loginItem;
  }
  std::unique_ptr<app::NetworkPathMonitor> makePathMonitor() override {
    ++pathMonitorsBuilt;
    // Each monitor is new but all share one record: a second start replaces the first callback,
    // and `cancelled` stays true once set.
    return std::make_unique<FakeNetworkPathMonitor>(pathMonitor);
  }
  std::optional<base::PngImage> drawPairingQR(std::string_view link) override {
    return platform::makePairingQRImage(link);
  }
  bool vncFallbackAvailable() override { return vncListening; }
  bool relaunchAfterExit() override {
    // Counted even when `relaunchStarts` is false, so a refused relaunch still shows as an
    // attempt.
    ++relaunches;
    return relaunchStarts;
  }
  void requestTermination() override { ++terminationRequests; }

  // Lets the identity load run, and what follows it.
  void finishIdentityLoad() {
    // Release comes first: the scheduler can only run what follows the load once the load is no
    // longer held.
    background.release();
    scheduler.runUntilIdle();
  }
  // Every fake socket made so far reports ready.
  void makeListenersReady() {
    // Covers sockets from earlier calls too, so calling this twice sends them a second ready
    // event.
    for (const auto& socket : sockets->made()) socket->emit(network::ConnectionListenerEvent::ready());
    scheduler.runUntilIdle();
  }
  // The path monitor reports a change from its own queue.
  void firePathChange() {
    // Does nothing before a monitor has started. Unlike the two helpers above, it does not run the
    // scheduler, so work the callback queues waits until the test does.
    if (pathMonitor->onChange) pathMonitor->onChange();
  }

  // Must stay ahead of `main` and `queue`, whose initialisers call it: members are built in
  // declaration order and destroyed in reverse.
  base::ManualScheduler scheduler;
  base::ManualExecutor& main = scheduler.makeExecutor();
  base::ManualExecutor::Scope onMain{main};  // the test body is the main thread
  base::ManualExecutor& queue = scheduler.makeExecutor();
  HeldExecutor background;  // secret-store calls wait until released
  FakeWallClock wall;
  std::shared_ptr<InMemoryUserDefaults> defaults = std::make_shared<InMemoryUserDefaults>();
  std::shared_ptr<FakeTailnetAddressResolver> resolver = std::make_shared<FakeTailnetAddressResolver>();
  std::shared_ptr<FakeConnectionListenerFactory> sockets = std::make_shared<FakeConnectionListenerFactory>();
  RuntimeTestNeighbours neighbours = makeRuntimeTestNeighbours();
  std::shared_ptr<FakeNetworkPathMonitor::Record> pathMonitor = std::make_shared<FakeNetworkPathMonitor::Record>();
  std::shared_ptr<CountingPermissionBackend> permissionsAsked = std::make_shared<CountingPermissionBackend>();
  std::shared_ptr<CountingLaunchAtLoginService> loginItem = std::make_shared<CountingLaunchAtLoginService>();
  bool vncListening = false;
  bool relaunchStarts = true;  // what relaunchAfterExit answers
  // A real pipeline in place of the fake one, when set before the model.
  std::shared_ptr<runtime::ScreenCapturePipeline> realCapture;
  int relaunches = 0;
  int terminationRequests = 0;
  int listenersBuilt = 0;
  int updatersBuilt = 0;
  int loginItemsBuilt = 0;
  int pathMonitorsBuilt = 0;
  int updateRefreshes = 0;
};

}  // namespace tandrel::testing
