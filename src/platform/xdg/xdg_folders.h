#pragma once

#include <filesystem>

namespace tandrel::platform::xdg {

// The user's home: $HOME when it is absolute, else the password database's.
std::filesystem::path userHomeFolder();

// The user's configuration folder: $XDG_CONFIG_HOME when it is absolute,
// else ~/.config.
std::filesystem::path userConfigFolder();

// The user's data folder: $XDG_DATA_HOME when it is absolute, else
// ~/.local/share.
std::filesystem::path userDataFolder();

// The user's state folder: $XDG_STATE_HOME when it is absolute, else
// ~/.local/state.
std::filesystem::path userStateFolder();

}  // namespace tandrel::platform::xdg
