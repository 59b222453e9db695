#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/companion_launch_at_login_servicing.h"
#include "app/companion_permission_backend.h"
#include "app/companion_update_controller.h"
#include "app/network_path_monitor.h"
#include "base/clock.h"
#include "base/executor.h"
#include "base/json.h"
#include "base/png_image.h"
#include "network/companion_listener.h"
#include "network/secure_pairing_coordinator.h"
#include "network/tailnet_address_resolving.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::app {

// The machine under the app model: its executors and clocks, and the
// factories of the components the composition root builds over the
// platform's services. The Linux implementation lives beside the entry
// point; tests use fakes. Everything it returns is used on the main
// executor unless its own interface says otherwise. Outlives the model.
class CompanionAppPlatform {
 public:
  virtual ~CompanionAppPlatform() = default;

  virtual base::Executor& mainExecutor() = 0;
  // Work off the main executor that may share a pool (the memory return).
  virtual base::Executor& backgroundExecutor() = 0;
  // The secret store's own serial queue, on a thread nothing else needs: a
  // locked keyring may hold a call there for as long as nobody answers.
  virtual base::Executor& secretStoreExecutor() = 0;
  virtual const base::WallClock& wallClock() = 0;
  // The continuous clock the main executor's beats count on.
  virtual const base::Clock& clock() = 0;
  virtual network::LocalizedNameOrder nameOrder() = 0;

  // The resolver the listener and the pairing link read the tailnet
  // addresses from; the same object every time.
  virtual std::shared_ptr<network::TailnetAddressResolving> addressResolver() = 0;
  // The listener's dependencies, with the resolver above and the given
  // live Accessibility check filled in.
  virtual network::CompanionListener::Dependencies listenerDependencies(std::function<bool()> accessibilityTrusted) = 0;
  // The capture pipeline with its encoder and applied-input tracker.
  virtual std::shared_ptr<runtime::ScreenCapturePipeline> makeCapturePipeline() = 0;
  // The host services of the server runtime; the caller adds the pairing
  // coordinator, the capture pipeline and the settings.
  virtual runtime::CompanionServerRuntime::Dependencies runtimeDependencies(
      std::function<bool()> accessibilityTrusted) = 0;
  // What the permission monitor asks.
  virtual std::shared_ptr<CompanionPermissionBackend> permissionBackend() = 0;
  // The bundle's information dictionary; none when the bundle has none.
  virtual std::optional<base::Json> bundleInformation() = 0;
  // Builds the updater for a usable update configuration; none: no updater.
  virtual CompanionUpdateController::DriverFactory updateDriverFactory() = 0;
  // The desktop's login-item service.
  virtual std::shared_ptr<CompanionLaunchAtLoginServicing> launchAtLoginService() = 0;
  virtual std::unique_ptr<NetworkPathMonitor> makePathMonitor() = 0;
  // The pairing QR code of `link` as a PNG; none when no code can be drawn
  // (empty or too long a link). Any thread.
  virtual std::optional<base::PngImage> drawPairingQR(std::string_view link) = 0;
  // Whether a VNC server listens on this machine now.
  virtual bool vncFallbackAvailable() = 0;
  // Starts a copy of this app that runs once this process has gone, with
  // no arguments; true when the waiting process started.
  virtual bool relaunchAfterExit() = 0;
  // Asks the application to quit through its normal termination.
  virtual void requestTermination() = 0;
};

}  // namespace tandrel::app
