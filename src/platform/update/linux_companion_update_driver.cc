/*
 * Wires the feed driver together from the setup and decides whether this copy can replace itself.
 * The executors, the clock and the defaults are handed on as plain pointers, while the prompts and
 * the callback move into the driver.
 */
#include "platform/update/linux_companion_update_driver.h"

#include "platform/update/curl_update_fetcher.h"
#include "platform/update/per_user_update_installer.h"

namespace tandrel::platform {

std::unique_ptr<app::FeedCompanionUpdateDriver> makeLinuxCompanionUpdateDriver(
    const app::CompanionUpdateConfiguration& configuration, LinuxCompanionUpdateSetup setup) {
  app::FeedCompanionUpdateDriver::Dependencies deps;
  deps.main = setup.main;
  deps.worker = setup.worker;
  deps.wallClock = setup.wallClock;
  deps.defaults = setup.defaults;
  deps.fetcher = std::make_unique<CurlUpdateFetcher>(CurlUpdateFetcher::Options{.caFile = setup.caFile});
  // Outside a per-user install there is no root, and the installer stays null.
  if (const auto root = perUserInstallRoot(setup.executable, setup.dataHome)) {
    deps.installer =
        std::make_unique<PerUserUpdateInstaller>(*root, setup.stateHome / std::string(kPerUserInstallFolder));
  }
  deps.prompts = std::move(setup.prompts);
  deps.currentVersion = std::move(setup.currentVersion);
  deps.afterInstall = std::move(setup.afterInstall);
  return std::make_unique<app::FeedCompanionUpdateDriver>(configuration, std::move(deps));
}

std::filesystem::path perUserCurrentExecutable(const std::filesystem::path& dataHome) {
  // With a data home of /home/user/.local/share this gives
  // /home/user/.local/share/tandrel-companion/current/bin/tandrel-companion.
  return dataHome / std::string(kPerUserInstallFolder) / "current" / std::string(kPerUserExecutable);
}

}  // namespace tandrel::platform
