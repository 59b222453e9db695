#pragma once

#include <filesystem>
#include <string>

#include "app/companion_launch_at_login_servicing.h"

namespace tandrel::platform::autostart {

// The entry's file name: the app's id.
inline constexpr std::string_view kAutostartEntryName = "com.quillfen.tandrel.companion.desktop";

// Opening at login as an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/com.quillfen.tandrel.companion.desktop, whose
// Exec names this executable. Status: no file, a damaged one, Hidden=true or
// X-GNOME-Autostart-enabled=false: 0; an Exec whose program exists: 1; one
// whose program is gone: 3. Approval never arises. Any thread.
class SystemCompanionLaunchAtLoginService final : public app::CompanionLaunchAtLoginServicing {
 public:
  // The entry in `autostartFolder`, naming `executable` when registered.
  SystemCompanionLaunchAtLoginService(std::filesystem::path autostartFolder, std::string executable);

  // The user's autostart folder ($XDG_CONFIG_HOME/autostart, ~/.config when
  // unset) and the resolved /proc/self/exe, or for a per-user install the
  // same file below its `current` link.
  static SystemCompanionLaunchAtLoginService forThisProcess();
  static std::filesystem::path standardAutostartFolder();

  const std::filesystem::path& entryPath() const { return entryPath_; }

  // CompanionLaunchAtLoginServicing interface.
  std::int64_t status() const override;
  // Writes the entry atomically. Fails for an executable path the autostart
  // parsers cannot start ("%", a backslash or a control character in it).
  base::Expected<void, app::CompanionLaunchAtLoginError> registerLoginItem() override;
  // Deletes the entry; completes at once (none is no error).
  void unregister(UnregisterCompletion completion) override;
  // There is no login-items pane on this desktop: logs once.
  void openSystemSettingsLoginItems() override;

 private:
  std::filesystem::path entryPath_;
  std::string executable_;
};

}  // namespace tandrel::platform::autostart
