/*
 * Opens the control socket's folder, addresses a socket through that open descriptor and compares
 * the peer's user id with ours.
 */
#include "platform/control/control_socket_access.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/xdg/xdg_folders.h"

namespace tandrel::platform {

base::Expected<base::UniqueFd, std::string> openControlFolder(const std::filesystem::path& socketPath) {
  auto folder = xdg::openPrivateFolder(socketPath.parent_path());
  if (!folder) return base::unexpected("Runtime folder refused (" + folder.error() + ")");
  return folder;
}

std::optional<sockaddr_un> controlSocketAddress(int folder, const std::string& name) {
  // The address is usable only while `folder` stays open under this number.
  const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // With `>=`, at least one byte of the zeroed sun_path follows the copy and ends the string; a
  // slash could lead out of the folder.
  if (name.empty() || name.find('/') != std::string::npos || path.size() >= sizeof address.sun_path) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return address;
}

bool peerIsOurUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

}  // namespace tandrel::platform
