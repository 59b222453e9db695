#pragma once

#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/expected.h"
#include "base/unique_fd.h"

namespace tandrel::platform {

// The folder of the control socket at `socketPath`, opened when it is ours
// and nobody else may write it (server and client refuse any other: another
// user could plant the socket or serve in our place); else the log's reason.
base::Expected<base::UniqueFd, std::string> openControlFolder(const std::filesystem::path& socketPath);

// The address of `name` inside the folder open as `folder`, reached through
// /proc/self/fd so that the folder's path may be of any length; none when
// the name itself does not fit.
std::optional<sockaddr_un> controlSocketAddress(int folder, const std::string& name);

// Whether the process at the other end of the connected socket `fd` runs
// as our user (SO_PEERCRED).
bool peerIsOurUser(int fd);

}  // namespace tandrel::platform
