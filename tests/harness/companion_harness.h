#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/companion_configuration_store.h"
#include "base/executor.h"
#include "base/published.h"
#include "harness/harness_options.h"
#include "harness/harness_state_folder.h"
#include "network/companion_listener.h"
#include "network/companion_listener_state.h"
#include "network/secure_pairing_coordinator.h"
#include "network/tailnet_address_resolving.h"
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop
#include "platform/xkb/xkb_layout_observer.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/pasteboard.h"
#include "runtime/session_lock_monitor.h"
#include "support/x11_capture_stack.h"

namespace tandrel::testing {

// The companion as far as it is built: the identity and the pairing
// coordinator over the state folder's files, the tailnet listener with the
// server runtime attached, the wake relay, lock state and system commands
// over logind when there is a system bus, and inert stand-ins for the host
// services that do not exist yet (capture unless --display names an X
// display); the real file server over the state folder's transfers folder.
// Like the app, it restarts the listener when it needs recovery, checking
// every 5 seconds.
//
// Everything lives on `main_`, one strand of the pool or, with a desktop,
// the GUI thread's event loop; start() and shutdown() may be called from
// any other thread.
class CompanionHarness : public std::enable_shared_from_this<CompanionHarness> {
 public:
  struct Reports {
    // Once, when the listener first listens: the JSON announcement line.
    std::function<void(const std::string& line)> announce;
    // The harness cannot run; the reason, once. Nothing follows.
    std::function<void(const std::string& reason)> fatal;
    // A line of status for the operator.
    std::function<void(const std::string& line)> status;
  };

  // The desktop session's services, when there is one: the main executor
  // on its GUI thread's event loop and the clipboard there. Without them
  // the main executor is a strand of the pool and the clipboard an
  // in-memory stand-in.
  struct Desktop {
    std::unique_ptr<base::Executor> mainExecutor;
    std::shared_ptr<runtime::Pasteboard> pasteboard;
  };

  // `pool` must outlive the harness and keep running until shutdown()
  // returns; the owner then drains it (IoThreadPool::drain) before the
  // harness goes.
  static std::shared_ptr<CompanionHarness> create(platform::IoThreadPool& pool, HarnessOptions options,
                                                  HarnessStatePaths paths, Reports reports, Desktop desktop = {});
  CompanionHarness(const CompanionHarness&) = delete;
  CompanionHarness& operator=(const CompanionHarness&) = delete;
  ~CompanionHarness();

  void start();
  // Stops the listener (which ends every session) and waits for the
  // harness's own queues; the sockets' and channels' closing work runs out
  // when the owner drains the pool. Blocks; call once.
  void shutdown();

 private:
  CompanionHarness(platform::IoThreadPool& pool, HarnessOptions options, HarnessStatePaths paths,
                   Reports reports, Desktop desktop);

  void launch();
  void identityLoaded();
  void createListener();
  void attachRuntime();
  void startListener();
  void handleState(const network::CompanionListenerState& state);
  void announceIfListening(bool acceptPartial);
  void scheduleRecovery();
  void recover();
  void reportStatus(const std::string& line);  // once per distinct line
  void reportWaiting();
  void fail(const std::string& reason);
  void tearDown();
  void setUpInput();
  bool isAccessibilityTrusted() const { return inputTrusted_ && inputTrusted_(); }

  platform::IoThreadPool& pool_;
  const HarnessOptions options_;
  const HarnessStatePaths paths_;
  const Reports reports_;
  std::unique_ptr<base::Executor> main_;
  std::unique_ptr<platform::AsioStrandExecutor> queue_;       // the listener's sockets and connections
  std::unique_ptr<platform::AsioStrandExecutor> background_;  // the identity load
  std::unique_ptr<platform::AsioStrandExecutor> fileQueue_;   // the file server's work

  // Main executor only.
  std::shared_ptr<base::UserDefaults> defaults_;
  std::shared_ptr<app::CompanionConfigurationStore> configurationStore_;
  std::shared_ptr<network::SecurePairingCoordinator> coordinator_;
  std::shared_ptr<network::TailnetAddressResolving> addressResolver_;
  std::shared_ptr<runtime::SessionLockMonitor> lockMonitor_;
  std::shared_ptr<runtime::Pasteboard> pasteboard_;
  // Input on $DISPLAY; all empty without a display or XTest.
  std::shared_ptr<runtime::CompanionKeyboardLayoutCache> keyboardLayout_;
  std::unique_ptr<platform::xkb::XkbLayoutObserver> layoutObserver_;
  std::shared_ptr<capture::DisplaySource> inputDisplays_;  // where the primary monitor lies
  std::shared_ptr<runtime::CompanionInputBackend> inputBackend_;
  std::function<bool()> inputTrusted_;  // set before the listener exists; any thread
  std::unique_ptr<X11CaptureStack> captureStack_;  // with --display; outlives runtime_
  std::shared_ptr<runtime::CompanionServerRuntime> runtime_;
  std::shared_ptr<network::CompanionListener> listener_;
  base::Subscription stateSubscription_;
  base::DelayedTask recoveryTask_;
  std::optional<std::uint16_t> port_;  // fixed once chosen, so a restart keeps it
  std::vector<std::string> startedAddresses_;
  std::string lastStatus_ = network::CompanionListenerState::stopped().statusText();
  bool announced_ = false;
  bool failed_ = false;
  bool stopping_ = false;
};

}  // namespace tandrel::testing
