/*
 * Sends one datagram through a fresh UDP socket and returns an error, or an empty optional on
 * success. The first step that fails ends the call. Success means the kernel took the whole
 * datagram, not that anyone received it.
 */
#include "platform/wake/companion_bsd_wake_datagram_sender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/ip_address.h"
#include "base/unique_fd.h"

namespace tandrel::platform {

using runtime::CompanionWakeRelayError;

std::optional<CompanionWakeRelayError> CompanionBSDWakeDatagramSender::send(const base::Bytes& bytes,
                                                                           const std::string& ipv4Address,
                                                                           std::uint16_t port) {
  base::UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.valid()) return CompanionWakeRelayError::socketFailure(errno);
  const int enabled = 1;
  // Without this option Linux refuses a broadcast destination with EACCES.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_BROADCAST, &enabled, sizeof(enabled)) != 0) {
    return CompanionWakeRelayError::socketFailure(errno);
  }
  auto address = base::parseIPv4(ipv4Address);
  if (!address) return CompanionWakeRelayError::of(CompanionWakeRelayError::Kind::invalidIPv4Address);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  // The port arrives in host order: 9 must go out as the bytes 0, 9.
  destination.sin_port = htons(port);
  std::memcpy(&destination.sin_addr, address->data(), address->size());
  const ssize_t sent = ::sendto(socket.get(), bytes.data(), bytes.size(), 0,
                                reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
  // errno is meaningful only after -1; a short count sets none, so EIO is reported instead.
  if (sent != static_cast<ssize_t>(bytes.size())) return CompanionWakeRelayError::socketFailure(sent < 0 ? errno : EIO);
  return std::nullopt;
}

}  // namespace tandrel::platform
