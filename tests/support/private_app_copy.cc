/*
 * Builds a small install tree around an already built app and prepares private state folders for
 * running it. The installer finds its sources relative to the real executable, while the state
 * function returns the variables that lead the app to the folders.
 */
#include "support/private_app_copy.h"

#include <unistd.h>

namespace tandrel::testing {

namespace fs = std::filesystem;

fs::path installPrivateAppCopy(const fs::path& built, const fs::path& prefix) {
  // Symlinks are resolved first, then two levels dropped: /b/bin/app gives /b.
  const fs::path original = fs::canonical(built).parent_path().parent_path();
  const fs::path resources = "share/tandrel-companion";
  const fs::path keeper = "libexec/tandrel-companion/tandrel-curtain-keeper";
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / resources);
  fs::create_directories((prefix / keeper).parent_path());
  // Throws when the target exists, so `prefix` must not hold an earlier copy.
  fs::copy_file(original / resources / "bundle-info.json", prefix / resources / "bundle-info.json");
  fs::copy(original / resources / "licenses", prefix / resources / "licenses", fs::copy_options::recursive);
  fs::create_symlink(original / keeper, prefix / keeper);
  const fs::path executable = prefix / "bin" / ("tandrel-companion-" + std::to_string(::getpid()));
  std::error_code linked;
  // Hard links cannot cross file systems; the error code keeps that from throwing and leads to the
  // copy.
  fs::create_hard_link(fs::canonical(built), executable, linked);
  if (linked) fs::copy_file(fs::canonical(built), executable);
  return executable;
}

std::vector<std::string> privateAppStateEnvironment(const fs::path& root) {
  for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
    fs::create_directories(root / folder);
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
