#pragma once

#include <chrono>
#include <memory>

#include "app/companion_app_platform.h"
#include "base/manual_executor.h"

namespace tandrel::ui {

// A machine under the app model that touches nothing outside the process,
// for windows drawn for review: every queue is a manual executor of one
// scheduler whose time never moves, the wall clock stands at `now`, the
// tailnet addresses are the gallery's, sockets report ready without
// binding, both permissions are granted, the login item is on, capture and
// the clipboard are unavailable, and the bundle has no update feed (as in
// the Debian package). Queries answer fixed values; actions do nothing and
// report success or that the thing is unavailable. Main thread only. In a
// Wayland session both permissions are required instead, blocked by it.
class InertCompanionAppPlatform final : public app::CompanionAppPlatform {
 public:
  enum class Session { x11, wayland };
  explicit InertCompanionAppPlatform(std::chrono::system_clock::time_point now, Session session = Session::x11);
  InertCompanionAppPlatform(const InertCompanionAppPlatform&) = delete;
  InertCompanionAppPlatform& operator=(const InertCompanionAppPlatform&) = delete;
  ~InertCompanionAppPlatform() override;

  // Runs every piece of work posted so far, and what it posts.
  void settle() { scheduler_.runUntilIdle(); }

  // CompanionAppPlatform interface.
  base::Executor& mainExecutor() override { return main_; }
  base::Executor& backgroundExecutor() override { return background_; }
  base::Executor& secretStoreExecutor() override { return background_; }
  const base::WallClock& wallClock() override;
  const base::Clock& clock() override;
  network::LocalizedNameOrder nameOrder() override;
  std::shared_ptr<network::TailnetAddressResolving> addressResolver() override { return resolver_; }
  network::CompanionListener::Dependencies listenerDependencies(std::function<bool()> accessibilityTrusted) override;
  std::shared_ptr<runtime::ScreenCapturePipeline> makeCapturePipeline() override;
  runtime::CompanionServerRuntime::Dependencies runtimeDependencies(
      std::function<bool()> accessibilityTrusted) override;
  std::shared_ptr<app::CompanionPermissionBackend> permissionBackend() override;
  std::optional<base::Json> bundleInformation() override;
  app::CompanionUpdateController::DriverFactory updateDriverFactory() override;
  std::shared_ptr<app::CompanionLaunchAtLoginServicing> launchAtLoginService() override;
  std::unique_ptr<app::NetworkPathMonitor> makePathMonitor() override;
  std::optional<base::PngImage> drawPairingQR(std::string_view link) override;
  bool vncFallbackAvailable() override { return false; }
  bool relaunchAfterExit() override { return false; }
  void requestTermination() override {}

 private:
  class FixedWallClock;

  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_ = scheduler_.makeExecutor();
  base::ManualExecutor& background_ = scheduler_.makeExecutor();
  base::ManualExecutor& queue_ = scheduler_.makeExecutor();  // the sockets'
  // The gallery has one thread: while the platform lives, it is the model's
  // main queue.
  base::ManualExecutor::Scope onMain_{main_};
  std::unique_ptr<FixedWallClock> wallClock_;
  std::shared_ptr<network::TailnetAddressResolving> resolver_;
  const Session session_;
};

}  // namespace tandrel::ui
