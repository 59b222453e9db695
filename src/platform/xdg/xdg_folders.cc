#include "platform/xdg/xdg_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tandrel::platform::xdg {

std::filesystem::path userConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') return config;
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') {
    const passwd* entry = getpwuid(getuid());
    home = entry ? entry->pw_dir : "/";
  }
  return std::filesystem::path(home) / ".config";
}

}  // namespace tandrel::platform::xdg
