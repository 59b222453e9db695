#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/companion_app_model.h"
#include "app/linux/linux_companion_app_platform.h"
#include "base/executor.h"
#include "base/published.h"
#include "harness/harness_options.h"
#include "harness/harness_state_folder.h"
#include "network/companion_listener_state.h"
#include "runtime/pasteboard.h"

namespace tandrel::platform {
class IoThreadPool;
}

namespace tandrel::testing {

// A thin launcher over the app's model for the suites that read a pairing
// line: the model and its Linux machine with every file below the state
// folder (the file secret store, the defaults, the transfers folder), the
// port chosen before the settings are written (the model refuses 0), and,
// with --no-bonjour, a listener of its own without the advertisement.
// Once listening it opens a pairing invitation and announces it.
//
// Everything lives on the main executor (a strand of the pool, or the GUI
// thread's event loop with a desktop); start() and shutdown() may be
// called from any other thread.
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
  // Ends every session and the capture and releases the model. Blocks;
  // call once.
  void shutdown();

 private:
  CompanionHarness(platform::IoThreadPool& pool, HarnessOptions options, HarnessStatePaths paths, Reports reports,
                   Desktop desktop);

  void launch();
  base::Expected<void, std::string> writeSettings();
  void handleState(const network::CompanionListenerState& state);
  void handleIdentityError(const std::optional<std::string>& error);
  void announceIfListening(bool acceptPartial);
  void reportStatus(const std::string& line);  // once per distinct line
  void fail(const std::string& reason);
  void tearDown();

  platform::IoThreadPool& pool_;
  const HarnessOptions options_;
  const HarnessStatePaths paths_;
  const Reports reports_;
  std::unique_ptr<base::Executor> main_;
  std::shared_ptr<runtime::Pasteboard> pasteboard_;

  // Main executor only; the platform lives until the harness goes.
  std::unique_ptr<app::LinuxCompanionAppPlatform> platform_;
  std::shared_ptr<base::UserDefaults> defaults_;
  std::shared_ptr<app::CompanionAppModel> model_;
  base::Subscription stateSubscription_;
  base::Subscription identitySubscription_;
  base::DelayedTask partialAnnouncement_;
  std::string lastStatus_ = network::CompanionListenerState::stopped().statusText();
  bool announced_ = false;
  bool failed_ = false;
  bool stopping_ = false;
};

}  // namespace tandrel::testing
