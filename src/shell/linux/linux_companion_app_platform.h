#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/companion_app_platform.h"
#include "runtime/companion_input_backend.h"
#include "runtime/companion_keyboard_layout_keys.h"
#include "runtime/pasteboard.h"
#include "runtime/session_lock_monitor.h"
#include "shell/linux/x11_capture_stack.h"

namespace tandrel::platform {
class IoThreadPool;
class AsioStrandExecutor;
namespace xkb {
class XkbLayoutObserver;
}
}  // namespace tandrel::platform

namespace tandrel::app {

// The app's machine on Linux: an Asio pool for sockets and timers, a thread
// of the secret store's own, the main executor on the GUI thread, the tailnet
// addresses from the interfaces, TCP listeners and the Avahi
// advertisement, capture, input and the curtain on the X display, lock
// state and system commands over logind, the clipboard, files, wake relay.
// Built and destroyed on the main thread; the pool outlives it and is
// drained after it.
class LinuxCompanionAppPlatform final : public CompanionAppPlatform {
 public:
  struct Options {
    base::Executor* mainExecutor = nullptr;  // must outlive the platform
    std::string display;                     // the X display; empty: no capture, input or curtain
    std::filesystem::path curtainKeeper;
    std::shared_ptr<runtime::Pasteboard> pasteboard;
    // The bundle's information dictionary.
    std::optional<base::Json> bundleInformation;
    // Reports what is missing or unusable, once each.
    std::function<void(const std::string& line)> report;
    // The app's defaults, which the updater keeps its schedule in; none: no
    // updater.
    std::shared_ptr<base::UserDefaults> defaults;
    // Ends the app (after an update switched versions, or the self-restart);
    // none: no updater, and a termination request is only logged.
    std::function<void()> quit;
  };

  // Fails with the reason when the display named cannot be captured.
  static base::Expected<std::unique_ptr<LinuxCompanionAppPlatform>, std::string> create(platform::IoThreadPool& pool,
                                                                                        Options options);
  LinuxCompanionAppPlatform(const LinuxCompanionAppPlatform&) = delete;
  LinuxCompanionAppPlatform& operator=(const LinuxCompanionAppPlatform&) = delete;
  ~LinuxCompanionAppPlatform() override;

  const std::shared_ptr<base::UserDefaults>& defaults() const { return options_.defaults; }

  // Stops the capture before the components go; on the main executor.
  void stopCapture();
  // Follows the keyboard layout for injected keys; once, at launch.
  void observeKeyboardLayout();
  // Restores screens a killed companion left black.
  void restoreCurtainLeftovers();

  // CompanionAppPlatform interface.
  base::Executor& mainExecutor() override { return *options_.mainExecutor; }
  base::Executor& backgroundExecutor() override;
  base::Executor& secretStoreExecutor() override;
  const base::WallClock& wallClock() override;
  const base::Clock& clock() override;
  network::LocalizedNameOrder nameOrder() override;
  std::shared_ptr<network::TailnetAddressResolving> addressResolver() override { return resolver_; }
  network::CompanionListener::Dependencies listenerDependencies(std::function<bool()> accessibilityTrusted) override;
  std::shared_ptr<runtime::ScreenCapturePipeline> makeCapturePipeline() override;
  runtime::CompanionServerRuntime::Dependencies runtimeDependencies(
      std::function<bool()> accessibilityTrusted) override;
  std::shared_ptr<CompanionPermissionBackend> permissionBackend() override;
  std::optional<base::Json> bundleInformation() override { return options_.bundleInformation; }
  CompanionUpdateController::DriverFactory updateDriverFactory() override;
  std::shared_ptr<CompanionLaunchAtLoginServicing> launchAtLoginService() override;
  std::unique_ptr<NetworkPathMonitor> makePathMonitor() override;
  std::optional<base::PngImage> drawPairingQR(std::string_view link) override;
  bool vncFallbackAvailable() override;
  bool relaunchAfterExit() override;
  void requestTermination() override;

 private:
  LinuxCompanionAppPlatform(platform::IoThreadPool& pool, Options options);
  void setUpInput();
  void report(const std::string& line) const {
    if (options_.report) options_.report(line);
  }

  platform::IoThreadPool& pool_;
  Options options_;
  std::unique_ptr<platform::AsioStrandExecutor> queue_;       // the listener's sockets and connections
  std::unique_ptr<platform::AsioStrandExecutor> background_;  // the memory return
  // Detached, never joined: a call hung in the keyring must not hold up
  // the exit.
  std::unique_ptr<base::Executor> secretStoreQueue_;
  std::unique_ptr<platform::AsioStrandExecutor> fileQueue_;   // the file server's work
  // A thread of the updater's own: a fetch may block for minutes.
  std::unique_ptr<platform::IoThreadPool> updatePool_;
  std::unique_ptr<platform::AsioStrandExecutor> updateWorker_;
  std::shared_ptr<network::TailnetAddressResolving> resolver_;
  std::shared_ptr<CompanionPermissionBackend> permissionBackend_;  // made on first use
  std::shared_ptr<runtime::CompanionKeyboardLayoutCache> keyboardLayout_;
  std::unique_ptr<platform::xkb::XkbLayoutObserver> layoutObserver_;
  std::shared_ptr<capture::DisplaySource> displays_;  // input's and capture's
  std::shared_ptr<runtime::CompanionInputBackend> inputBackend_;
  std::unique_ptr<X11CaptureStack> captureStack_;
};

}  // namespace tandrel::app
