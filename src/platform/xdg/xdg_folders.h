#pragma once

#include <filesystem>
#include <string>

#include "base/expected.h"
#include "base/unique_fd.h"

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

// The user's runtime folder: $XDG_RUNTIME_DIR when it is absolute, else
// /run/user/<uid> (as logind makes it), never a shared folder.
std::filesystem::path userRuntimeFolder();

// A folder for files other users must neither plant nor replace (sockets,
// locks, the curtain's state): opened as an O_PATH descriptor when it is a
// folder of this user that neither group nor others may write, else why not
// (one phrase for the log).
base::Expected<base::UniqueFd, std::string> openPrivateFolder(const std::filesystem::path& folder);

}  // namespace tandrel::platform::xdg
