/*
 * Creates the five state folders below `root` and returns the variables that point the app at
 * them.
 */
#include "support/private_app_state.h"

namespace tandrel::testing {

namespace fs = std::filesystem;

std::vector<std::string> privateAppStateEnvironment(const fs::path& root) {
  for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
    fs::create_directories(root / folder);
    // Replaces the mode with owner-only access (0700), whatever the umask left; files already in a
    // folder stay.
    fs::permissions(root / folder, fs::perms::owner_all);
  }
  return {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_STATE_HOME=" + (root / "state").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "TANDREL_SECRET_STORE_DIR=" + (root / "secrets").string()};
}

}  // namespace tandrel::testing
