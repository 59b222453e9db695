#include "platform/xdg/xdg_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tandrel::platform::xdg {
namespace {

// The XDG variable when it holds an absolute path (relative ones are invalid
// and ignored), else the home-relative default.
std::filesystem::path baseFolder(const char* variable, const char* homeRelativeDefault) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return value;
  return userHomeFolder() / homeRelativeDefault;
}

}  // namespace

std::filesystem::path userHomeFolder() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* entry = getpwuid(getuid());
    home = entry ? entry->pw_dir : "/";
  }
  return home;
}

std::filesystem::path userConfigFolder() { return baseFolder("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path userDataFolder() { return baseFolder("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path userStateFolder() { return baseFolder("XDG_STATE_HOME", ".local/state"); }

}  // namespace tandrel::platform::xdg
