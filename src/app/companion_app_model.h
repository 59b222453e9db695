#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion_app_platform.h"
#include "app/companion_configuration_store.h"
#include "app/companion_pairing_qr_content.h"
#include "app/companion_pairing_qr_drawing.h"
#include "app/companion_pairing_qr_error.h"
#include "app/companion_launch_at_login_controller.h"
#include "app/companion_permission_flow.h"
#include "app/companion_permission_monitor.h"
#include "app/companion_update_controller.h"
#include "app/network_path_monitor.h"
#include "base/executor.h"
#include "base/expected.h"
#include "base/log.h"
#include "base/published.h"
#include "base/user_defaults.h"
#include "network/companion_identity.h"
#include "network/companion_listener.h"
#include "network/paired_client.h"
#include "network/secret_store.h"
#include "network/secure_pairing_coordinator.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::app {

inline constexpr std::string_view kMissingIdentityText = "The keyring did not provide the Companion identity.";
inline constexpr std::string_view kInvalidPortText = "The port must be between 1 and 65,535.";
inline constexpr std::chrono::seconds kRecoveryInterval{5};
inline constexpr std::chrono::seconds kPairingCodeLifetime{300};
inline constexpr std::chrono::seconds kQRMinimumRemaining{90};
inline constexpr std::string_view kRemoteSessionControlsCaptureText =
    "A remote session controls capture. Stop it from the iPad.";
inline constexpr std::string_view kAllowScreenRecordingFirstText = "Allow Screen Recording first.";
inline constexpr std::chrono::seconds kFirstLaunchPeriod{1};
// Periodic passes that wake on one beat (the listener's readiness pass, the
// first-launch tick) share a permission check read this recently.
inline constexpr std::chrono::milliseconds kPeriodicPermissionReuse{250};
inline constexpr std::chrono::seconds kFirstLaunchInvitationLifetime{300};

// "59590" or "+80": an optional "+" and ASCII digits only, at most 65535.
std::optional<std::uint16_t> parsePortText(std::string_view text);
// Whole megabits per second in bits; none when the product overflows.
std::optional<std::int64_t> bitrateFromMegabits(std::int64_t megabitsPerSecond);

// What the pairing QR code needs before it can be drawn.
struct CompanionPairingQRPrerequisites {
  network::CompanionIdentity identity;
  std::vector<std::string> addresses;  // the listener's ready addresses
  std::uint16_t port = 0;              // the listener's ready port
};

// The app's one model and the place where every long-lived component is
// built: the constructor is the composition root. Lives on the main
// executor: every method is called there, published fields notify there.
// Create it through create(); work it posts holds it weakly.
class CompanionAppModel : public std::enable_shared_from_this<CompanionAppModel> {
 public:
  struct Given {
    std::shared_ptr<base::UserDefaults> defaults;
    std::shared_ptr<network::SecretStore> secretStore;
    // None: built here.
    std::shared_ptr<network::CompanionListener> listener;
    std::shared_ptr<CompanionUpdateController> updates;
    std::shared_ptr<CompanionLaunchAtLoginController> launchAtLogin;
  };

  // `platform` must outlive the model.
  static std::shared_ptr<CompanionAppModel> create(CompanionAppPlatform& platform, Given given);
  CompanionAppModel(const CompanionAppModel&) = delete;
  CompanionAppModel& operator=(const CompanionAppModel&) = delete;
  ~CompanionAppModel();

  // Launch, activation, wake and session activation.
  void bootstrap();
  void startRecoveryMonitor(std::chrono::nanoseconds interval);
  // `done` runs on the main executor once the run has finished or dropped out.
  void recoverListenerIfNeeded(std::function<void()> done = nullptr);
  void loadIdentityIfNeeded(std::function<void()> done);
  void startListener();
  void restartListener();
  void shutdown();

  // Settings.
  void setListenerEnabled(bool enabled);
  void applyNetworkSettings(const std::string& name, std::string_view portText);
  void saveVideoSettings(std::int64_t framesPerSecond, std::int64_t bitrateMbps);

  // Pairing.
  void createPairingCode();
  base::Expected<CompanionPairingQRPrerequisites, CompanionPairingQRError> pairingQRPrerequisites() const;
  base::Expected<CompanionPairingQRContent, CompanionPairingQRError> makePairingQRContent();
  base::Expected<CompanionPairingQRContent, CompanionPairingQRError> pairingQRContent(
      const network::PairingInvitation& invitation) const;
  // `content` drawn by the platform; none when its link cannot be drawn.
  std::optional<CompanionPairingQRDrawing> drawPairingQR(const CompanionPairingQRContent& content);
  // Deletes the device's key on the secret-store queue; once it is gone,
  // its live sessions end. A failure goes to lastError.
  void forgetPairedClient(const network::PairedClient& client);

  // Local streaming test (companion_app_model_test_stream.cc). `done` runs
  // on the main executor when the operation has finished or was refused.
  void startTestStream(std::function<void()> done = nullptr);
  void stopTestStream(std::function<void()> done = nullptr);

  // First launch (companion_app_model_first_launch.cc).
  bool restartedRecently() const;
  bool permissionsReady() const;
  bool restartPending() const;
  // Refreshes the permissions (probing a new process, bounded, on this
  // thread): both usable and no self-restart pending.
  bool refreshPermissionsReadyWithoutRestart();
  // Each time the first-launch window is shown; nothing while the flow runs
  // or a device is paired.
  void startFirstLaunchFlow();
  // One pass of the flow; `done` runs on the main executor at its end.
  // `reusePermissionsYoungerThan`: see refreshProbingRelaunch.
  void firstLaunchTick(std::function<void()> done = nullptr, base::Clock::Duration reusePermissionsYoungerThan = {});
  // One wizard step over the current permissions, with its effects applied.
  void advancePermissionFlow();
  void refreshFirstLaunchPairingQR(const std::optional<network::PairingInvitation>& invitation);
  void requestPermission(CompanionPrivacyPane pane);
  // When the first-launch window closes; `done` runs once the login item
  // has been changed (or needed no change).
  void finishFirstLaunch(std::function<void()> done = nullptr);
  bool hasFirstLaunchTask() const { return firstLaunchTaskRunning_; }

  // Published state.
  base::Published<std::optional<std::string>>& lastError() { return lastError_; }
  base::Published<bool>& didBootstrap() { return didBootstrap_; }
  // No device holds the stream: the lease of the runtime attached now is
  // idle, or there is none.
  const base::Published<bool>& streamLeaseIdle() const { return streamLeaseIdle_; }
  base::Published<std::optional<std::string>>& firstLaunchPairingError() { return firstLaunchPairingError_; }
  base::Published<bool>& firstLaunchOpensAtLogin() { return firstLaunchOpensAtLogin_; }
  base::Published<std::optional<CompanionPrivacyPane>>& firstLaunchPendingPermission() {
    return firstLaunchPendingPermission_;
  }
  base::Published<std::optional<CompanionPairingQRDrawing>>& firstLaunchPairingQR() { return firstLaunchPairingQR_; }
  base::Published<bool>& firstLaunchCodeRevealed() { return firstLaunchCodeRevealed_; }
  bool firstLaunchShowsQR = false;
  bool didRequestSelfRestart = false;

  // Owned components, never replaced.
  CompanionConfigurationStore& configurationStore() { return *configurationStore_; }
  const std::shared_ptr<CompanionPermissionMonitor>& permissions() const { return permissions_; }
  const std::shared_ptr<network::SecurePairingCoordinator>& pairing() const { return pairing_; }
  const std::shared_ptr<network::CompanionListener>& listener() const { return listener_; }
  const std::shared_ptr<runtime::ScreenCapturePipeline>& capture() const { return capture_; }
  const std::shared_ptr<runtime::CompanionServerRuntime>& secureRuntime() const { return runtime_; }
  const std::shared_ptr<CompanionUpdateController>& updates() const { return updates_; }
  const std::shared_ptr<CompanionLaunchAtLoginController>& launchAtLogin() const { return launchAtLogin_; }
  const std::shared_ptr<base::UserDefaults>& defaults() const { return defaults_; }

  bool isRecoveringService() const { return isRecoveringService_; }
  bool hasRecoveryMonitor() const { return recoveryStarted_ && !recoveryCancelled_; }

 private:
  CompanionAppModel(CompanionAppPlatform& platform, Given given);
  void attachRuntime();
  void scheduleRecoveryRun(std::chrono::nanoseconds interval);
  void postRecoveryRun();
  void finishRecovery();
  protocol::CompanionHello makeHello(const CompanionConfiguration& configuration) const;
  // The common part of the setters: validate, publish, store. A value that
  // is not valid sets lastError and is not published. A published value
  // stands even when it could not be stored: the setter acts on it, then
  // makes `storeFailure` the error text.
  struct Saved {
    bool published = false;
    std::optional<std::string> storeFailure;
  };
  Saved save(CompanionConfiguration changed);
  void setLastError(std::optional<std::string> text) { lastError_ = std::move(text); }
  // Sets lastError and returns true when a device's session owns or is
  // releasing the stream.
  bool refuseWhileRemoteControlsCapture();
  PermissionFlowInputs permissionFlowInputs() const;
  void storeSetupValue(std::string_view key, std::optional<base::DefaultsValue> value);
  // The first tick (the window just shown) reads the permissions afresh.
  void runFirstLaunchLoop(std::uint64_t generation, bool onBeat);
  bool firstLaunchCancelled(std::uint64_t generation) const;
  void afterFirstLaunchPermissions(std::uint64_t generation, std::function<void()> done);
  // The flow's invitation (an open one, else a new one) and its QR, or the
  // error that keeps it from being made.
  void showFirstLaunchInvitation();
  void scheduleFirstLaunchRenewal(std::uint64_t generation);
  void selfRestart();

  CompanionAppPlatform& platform_;
  base::Executor& main_;

  base::Published<std::optional<std::string>> lastError_;
  base::Published<bool> didBootstrap_{false};
  base::Published<bool> streamLeaseIdle_{true};
  base::Published<std::optional<std::string>> firstLaunchPairingError_;
  base::Published<bool> firstLaunchOpensAtLogin_{true};
  base::Published<std::optional<CompanionPrivacyPane>> firstLaunchPendingPermission_;
  base::Published<std::optional<CompanionPairingQRDrawing>> firstLaunchPairingQR_;
  base::Published<bool> firstLaunchCodeRevealed_{false};

  base::DelayedTask recoveryTask_;
  // The first-launch loop: running while the window shows; each start and
  // each finish advances the generation, which ends older passes.
  bool firstLaunchTaskRunning_ = false;
  std::uint64_t firstLaunchGeneration_ = 0;
  base::DelayedTask firstLaunchSleep_;
  base::DelayedTask firstLaunchRenewal_;  // at the open code's expiry, when before the next beat
  std::shared_ptr<CompanionPermissionBackend> permissionBackend_;
  bool recoveryStarted_ = false;
  bool recoveryCancelled_ = false;
  std::unique_ptr<NetworkPathMonitor> networkMonitor_;
  bool isRecoveringService_ = false;

  std::shared_ptr<base::UserDefaults> defaults_;
  base::Logger logger_{"bootstrap"};

  std::shared_ptr<CompanionConfigurationStore> configurationStore_;
  std::shared_ptr<CompanionPermissionMonitor> permissions_;
  std::function<bool()> accessibilityTrusted_;  // the live check, any thread
  std::shared_ptr<network::SecurePairingCoordinator> pairing_;
  std::shared_ptr<network::TailnetAddressResolving> addressResolver_;
  std::shared_ptr<network::CompanionListener> listener_;
  std::shared_ptr<runtime::ScreenCapturePipeline> capture_;
  std::shared_ptr<CompanionUpdateController> updates_;
  std::shared_ptr<CompanionLaunchAtLoginController> launchAtLogin_;
  std::shared_ptr<runtime::CompanionServerRuntime> runtime_;
  base::Subscription runtimeLeaseIdle_;  // feeds streamLeaseIdle_ from runtime_
};

}  // namespace tandrel::app
