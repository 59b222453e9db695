/*
 * Finds the user's base folders from the environment, read anew on each call, and opens a folder
 * only once its owner and mode pass. Config, data and state fall back to a path under the home,
 * the runtime folder to one named after the uid. No folder is created here, so a returned path may
 * not exist.
 */
#include "platform/xdg/xdg_folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tandrel::platform::xdg {
namespace {

// The XDG variable when it holds an absolute path (relative ones are invalid
// and ignored), else the home-relative default.
std::filesystem::path baseFolder(const char* variable, const char* homeRelativeDefault) {
  // An empty value fails the '/' test as well and counts as unset.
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

std::filesystem::path userRuntimeFolder() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value && value[0] == '/') return value;
  return "/run/user/" + std::to_string(::geteuid());
}

base::Expected<base::UniqueFd, std::string> openPrivateFolder(const std::filesystem::path& folder) {
  // O_PATH needs no read permission on the folder. The checks below ask this descriptor, not the
  // path again, so they hold for the very folder handed back even if the path is renamed
  // meanwhile.
  base::UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
    return base::unexpected(folder.string() + ": " + std::strerror(errno));
  }
  if (status.st_uid != ::geteuid()) {
    return base::unexpected(folder.string() + " belongs to uid " + std::to_string(status.st_uid));
  }
  // Mode 0755 passes; 0775 leaves the group bit 0020 and is refused, as is 1777 despite its sticky
  // bit.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::unexpected(folder.string() + " is writable by others");
  }
  return fd;
}

}  // namespace tandrel::platform::xdg
