/*
 * Builds the callback that runs after an install has switched versions: it refreshes the autostart
 * entry, arranges the relaunch and then quits. Quitting comes last and only after the relaunch was
 * accepted. A failed autostart rewrite is logged and does not stop the other steps.
 */
#include "platform/update/after_per_user_install.h"

#include "base/log.h"
#include "platform/autostart/system_companion_launch_at_login_service.h"
#include "platform/process/relaunch_after_exit.h"
#include "platform/update/linux_companion_update_driver.h"

namespace tandrel::platform {
namespace {

constexpr base::Logger kLog("update");
constexpr std::int64_t kAutostartDisabled = 0;

}  // namespace

std::function<void(const std::string&)> makeAfterPerUserInstall(AfterPerUserInstall actions) {
  if (!actions.relaunch) {
    actions.relaunch = [](const std::filesystem::path& executable) {
      return process::relaunchAfterExit({}, executable);
    };
  }
  // The callback owns the actions, so it may outlive the caller's copy.
  return [actions = std::move(actions)](const std::string& version) {
    const auto executable = perUserCurrentExecutable(actions.dataHome);
    autostart::SystemCompanionLaunchAtLoginService entry(actions.autostartFolder, executable.string());
    // A disabled entry is left alone, so an update does not turn autostart on.
    if (entry.status() != kAutostartDisabled) {
      if (auto written = entry.registerLoginItem(); !written) {
        kLog.error("autostart entry not rewritten after the update to " + version);
      }
    }
    if (!actions.relaunch(executable)) {
      kLog.error("version " + version + " is installed but could not be relaunched; it starts next time");
      return;
    }
    if (actions.quit) actions.quit();
  };
}

}  // namespace tandrel::platform
