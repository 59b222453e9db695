#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/companion_app_model.h"
#include "app/companion_control_server.h"
#include "app/companion_pairing_qr_presenting.h"
#include "platform/control/unix_control_socket.h"
#include "app/companion_bundle_info.h"
#include "app/companion_main_thread_watchdog.h"
#include "app/companion_memory_return.h"
#include "shell/linux/companion_menu_bar.h"
#include "shell/linux/companion_pairing_qr_window_presenter.h"
#include "shell/linux/linux_companion_app_platform.h"
#include "base/expected.h"
#include "network/secret_store.h"

namespace tandrel::platform {
class IoThreadPool;
class LogindWorkspaceWatcher;
}  // namespace tandrel::platform

namespace tandrel::platform {
class QtUrlOpener;
}  // namespace tandrel::platform

namespace tandrel::ui {
class CompanionSettingsWindowHolder;
class FirstLaunchWindowController;
}  // namespace tandrel::ui

namespace tandrel::app {

// The secret store the app keeps its identity and the devices' keys in:
// the Secret Service under the bundle's service, or the file store in the
// folder TANDREL_SECRET_STORE_DIR names (the explicit choice).
std::shared_ptr<network::SecretStore> makeAppSecretStore(const CompanionBundleInfo& bundle);

// The app's launch, activation, wake and termination around the one model.
// Main executor only; built after the GUI application and destroyed before
// it, while the pool still runs.
class CompanionApplicationDelegate {
 public:
  struct Options {
    base::Executor* mainExecutor = nullptr;
    CompanionBundleInfo bundle;
    std::string display;
    std::shared_ptr<runtime::Pasteboard> pasteboard;
    std::function<void(const std::string& line)> report;  // status for the operator
    // Shows pairing QR codes; none: the delegate's own presenter.
    std::shared_ptr<CompanionPairingQRPresenting> pairingQRPresenter;
    // Brings the menu content forward when a copy started again asks.
    std::function<void()> showMenu;
    std::function<void()> quit;                            // ends the event loop (the terminate steps run)
    // The watchdog's trace command (the traced pid is appended); empty:
    // eu-stack, else gdb.
    std::vector<std::string> watchdogTracer;
  };

  // Builds the platform and the model (the composition root); fails when
  // the display cannot be captured.
  static base::Expected<std::unique_ptr<CompanionApplicationDelegate>, std::string> create(platform::IoThreadPool& pool,
                                                                                            Options options);
  CompanionApplicationDelegate(const CompanionApplicationDelegate&) = delete;
  CompanionApplicationDelegate& operator=(const CompanionApplicationDelegate&) = delete;
  // The platform's queues go last, after the owner has drained the pool.
  ~CompanionApplicationDelegate();
  // Ends every session and the capture and lets go of the model, after the
  // event loop has ended and before the pool is drained.
  void releaseModel();

  void applicationDidFinishLaunching();
  void applicationDidBecomeActive();
  // The wake-up and the session's activation.
  void recoverService();
  void applicationWillTerminate();

  // The reply bytes of one control-channel request.
  std::string handleControlRequest(CompanionControlRequest request);

  CompanionAppModel& model() { return *model_; }

  // The QR code of `content` inside the first-launch window (made when there
  // is none) brought forward; false when the code cannot be drawn.
  bool showPairingQRInFirstLaunchWindow(const CompanionPairingQRContent& content);
  // The kept first-launch window; none before it was first needed.
  ui::FirstLaunchWindowController* firstLaunchWindow() const { return firstLaunchWindow_.get(); }

 private:
  CompanionApplicationDelegate(Options options, std::unique_ptr<LinuxCompanionAppPlatform> platform);
  ui::FirstLaunchWindowController& ensureFirstLaunchWindow();
  bool hasPairedDevice() const { return !(*model_->pairing()->pairedClients()).empty(); }
  // Shows, raises and activates the one settings window, built on first use.
  void presentSettings();

  Options options_;
  std::unique_ptr<LinuxCompanionAppPlatform> platform_;
  std::shared_ptr<CompanionAppModel> model_;
  std::unique_ptr<CompanionMemoryReturn> memoryReturn_;  // watches the model's listener and capture
  std::unique_ptr<platform::LogindWorkspaceWatcher> workspace_;
  std::unique_ptr<CompanionMainThreadWatchdog> mainThreadWatchdog_;
  std::unique_ptr<CompanionMenuBar> menuBar_;
  std::unique_ptr<ui::CompanionSettingsWindowHolder> settingsWindow_;
  std::unique_ptr<platform::QtUrlOpener> opener_;
  std::unique_ptr<ui::FirstLaunchWindowController> firstLaunchWindow_;
  std::unique_ptr<CompanionPairingQRWindowPresenter> pairingQRWindow_;  // while a device is paired
  platform::IoThreadPool* pool_ = nullptr;  // owned by the entry; outlives this
  std::unique_ptr<platform::UnixControlSocketTransport> controlTransport_;
  std::shared_ptr<CompanionControlServer> controlServer_;  // none when the port could not be made
  bool terminated_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tandrel::app
