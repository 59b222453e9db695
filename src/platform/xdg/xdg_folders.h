#pragma once

#include <filesystem>

namespace tandrel::platform::xdg {

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute,
// else ~/.config ($HOME, else the password database's home).
std::filesystem::path userConfigFolder();

}  // namespace tandrel::platform::xdg
