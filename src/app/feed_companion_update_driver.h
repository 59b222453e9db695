#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/companion_update_configuration.h"
#include "app/companion_update_driving.h"
#include "app/companion_update_release.h"
#include "app/companion_update_services.h"
#include "base/clock.h"
#include "base/executor.h"
#include "base/user_defaults.h"

namespace tandrel::app {

// Settings the updater keeps in the defaults.
inline constexpr std::string_view kUpdateAutomaticChecksKey = "TandrelCompanion.update.automatic-checks.v1";
inline constexpr std::string_view kUpdateLastCheckKey = "TandrelCompanion.update.last-check.v1";
inline constexpr std::chrono::hours kUpdateCheckInterval{24};
// Caps on what a check downloads before the signature is known to be good.
inline constexpr std::size_t kUpdateFeedMaxBytes = 1 << 20;
inline constexpr std::size_t kUpdateSignatureBytes = 64;

// The updater: a signed feed checked daily while automatic checks are on
// and whenever the user asks, a release above ours offered, and after
// consent downloaded, checked against the feed and installed. Checks start
// only after the constructor has returned, from a posted task.
class FeedCompanionUpdateDriver final : public CompanionUpdateDriving {
 public:
  struct Dependencies {
    base::Executor* main = nullptr;    // this object's thread
    base::Executor* worker = nullptr;  // blocking fetches and the install
    const base::WallClock* wallClock = nullptr;
    base::UserDefaults* defaults = nullptr;
    std::unique_ptr<CompanionUpdateFetching> fetcher;
    // Absent for a copy that is not a per-user install: it only offers.
    std::unique_ptr<CompanionUpdateInstalling> installer;
    std::unique_ptr<CompanionUpdatePrompting> prompts;
    std::string currentVersion;
    // Runs on the main thread after `current` was switched: rewrites the
    // autostart entry, relaunches the new version and quits.
    std::function<void(const std::string& version)> afterInstall;
    CompanionAppcastParser parseAppcast = &parseCompanionAppcast;
  };

  FeedCompanionUpdateDriver(const CompanionUpdateConfiguration& configuration, Dependencies dependencies);
  ~FeedCompanionUpdateDriver() override;

  bool canCheckForUpdates() const override;
  bool automaticallyChecksForUpdates() const override;
  void setAutomaticallyChecksForUpdates(bool enabled) override;
  void checkForUpdates() override;

  // The signature's address: the feed's with ".sig" added to its path.
  static std::string signatureURL(const std::string& feedURL);

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace tandrel::app
