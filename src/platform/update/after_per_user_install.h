#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tandrel::platform {

// What follows a switched per-user install.
struct AfterPerUserInstall {
  std::filesystem::path dataHome;
  std::filesystem::path autostartFolder;
  // Starts the given executable once this process has gone; true when it
  // will. Default: relaunchAfterExit.
  std::function<bool(const std::filesystem::path& executable)> relaunch;
  std::function<void()> quit;
};

// The driver's last step: an autostart entry that is registered is
// rewritten to name the executable through `current`, the new version is
// relaunched and the app quits. When the relaunch cannot start the app
// keeps running (the new version starts next time) instead of vanishing.
std::function<void(const std::string& version)> makeAfterPerUserInstall(AfterPerUserInstall actions);

}  // namespace tandrel::platform
