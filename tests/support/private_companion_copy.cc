/*
 * Lays out a runnable copy of the built app under `prefix`, in the same bin, share and libexec
 * arrangement as the build it came from. The bundle information is required and its absence
 * throws, while licences and curtain keeper are optional. The state function is independent of the
 * copy.
 */
#include "support/private_companion_copy.h"

#include <unistd.h>

#include <string>

namespace tandrel::testing {

std::filesystem::path installPrivateCompanionCopy(const std::filesystem::path& built,
                                                  const std::filesystem::path& prefix) {
  namespace fs = std::filesystem;
  // Resolved so that the sibling folders are looked up beside the real file and the hard link
  // names it rather than a symlink.
  const fs::path original = fs::canonical(built);
  fs::create_directories(prefix / "bin");
  fs::create_directories(prefix / "share/tandrel-companion");
  fs::copy_file(original.parent_path().parent_path() / "share/tandrel-companion/bundle-info.json",
                prefix / "share/tandrel-companion/bundle-info.json");
  // The licence texts the settings window reads, when this build has them.
  std::error_code absent;
  // Errors land in `absent` and are ignored, so a build without licences still installs.
  fs::copy(original.parent_path().parent_path() / "share/tandrel-companion/licenses",
           prefix / "share/tandrel-companion/licenses", fs::copy_options::recursive, absent);
  // The curtain keeper is found beside the executable, as when installed.
  const fs::path keeper = original.parent_path().parent_path() / "libexec/tandrel-companion/tandrel-curtain-keeper";
  if (fs::exists(keeper)) {
    const fs::path target = prefix / "libexec/tandrel-companion/tandrel-curtain-keeper";
    fs::create_directories(target.parent_path());
    std::error_code linkedKeeper;
    fs::create_hard_link(keeper, target, linkedKeeper);
    if (linkedKeeper) fs::copy_file(keeper, target);
  }
  // The process id makes the name differ between tests running at once: process 4321 gets
  // tandrel-companion-4321.
  const fs::path executable = prefix / "bin" / ("tandrel-companion-" + std::to_string(::getpid()));
  std::error_code linked;
  fs::create_hard_link(original, executable, linked);
  if (linked) fs::copy_file(original, executable);
  return executable;
}

// Only composes the strings; no folder is created here.
std::vector<std::string> freshCompanionStateEnvironment(const std::filesystem::path& root) {
  return {"XDG_CONFIG_HOME=" + (root / "config").string(), "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_STATE_HOME=" + (root / "state").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "TANDREL_SECRET_STORE_DIR=" + (root / "secrets").string()};
}

}  // namespace tandrel::testing
