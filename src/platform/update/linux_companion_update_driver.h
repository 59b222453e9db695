#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/feed_companion_update_driver.h"

namespace tandrel::platform {

// What the updater needs from the running copy on Linux.
struct LinuxCompanionUpdateSetup {
  base::Executor* main = nullptr;
  base::Executor* worker = nullptr;
  const base::WallClock* wallClock = nullptr;
  base::UserDefaults* defaults = nullptr;
  std::string currentVersion;
  std::filesystem::path executable;  // the running copy's, e.g. /proc/self/exe
  std::filesystem::path dataHome;    // $XDG_DATA_HOME
  std::filesystem::path stateHome;   // $XDG_STATE_HOME
  std::string caFile;                // extra trust anchors, for tests only
  std::unique_ptr<app::CompanionUpdatePrompting> prompts;
  std::function<void(const std::string& version)> afterInstall;
};

// The driver with libcurl, and an installer only when the running copy is a
// per-user install; a package or a build tree only offers.
std::unique_ptr<app::FeedCompanionUpdateDriver> makeLinuxCompanionUpdateDriver(
    const app::CompanionUpdateConfiguration& configuration, LinuxCompanionUpdateSetup setup);

// The executable a per-user install starts and names in its autostart
// entry: through `current`, so the newest version runs.
std::filesystem::path perUserCurrentExecutable(const std::filesystem::path& dataHome);

}  // namespace tandrel::platform
