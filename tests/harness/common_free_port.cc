/*
 * Looks for one port number that can be bound on a whole list of addresses. Each attempt binds
 * port 0 on the first address, reads back the number the kernel gave, then tries that number on
 * the remaining addresses in order. The probes of an attempt stay open until it ends, and their
 * destructors close them whether it succeeds or not.
 */
#include "harness/common_free_port.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel::testing {
namespace {

constexpr int kAttempts = 20;

// A bound TCP socket, closed when it goes.
class ProbeSocket {
 public:
  ProbeSocket() = default;
  ProbeSocket(const ProbeSocket&) = delete;
  ProbeSocket& operator=(const ProbeSocket&) = delete;
  // Leaves -1 behind, so the moved-from probe's destructor does not close a descriptor that now
  // belongs to another object.
  ProbeSocket(ProbeSocket&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  ~ProbeSocket() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }

  // The bound port, or the system's reason.
  static base::Expected<std::pair<ProbeSocket, std::uint16_t>, std::string> bind(const std::string& address,
                                                                               std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only: a host name is an error here and never causes a DNS lookup.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int status = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); status != 0) {
      return base::unexpected(address + ": " + ::gai_strerror(status));
    }
    ProbeSocket probe;
    probe.descriptor_ = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The listener binds with address reuse too, so test the same way.
    const int on = 1;
    // The chain stops at the first call that fails, so errno still belongs to that call.
    bool bound = probe.descriptor_ >= 0 &&
                 ::setsockopt(probe.descriptor_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
                 ::bind(probe.descriptor_, found->ai_addr, found->ai_addrlen) == 0;
    // Saved before freeaddrinfo, which may overwrite errno.
    const int bindError = errno;
    ::freeaddrinfo(found);
    if (!bound) return base::unexpected(address + ": " + std::strerror(bindError));

    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(probe.descriptor_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return base::unexpected(address + ": " + std::strerror(errno));
    }
    // When port 0 was requested, only getsockname tells which port was assigned; it comes in
    // network byte order.
    const std::uint16_t boundPort =
        local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    return std::pair<ProbeSocket, std::uint16_t>(std::move(probe), boundPort);
  }

 private:
  int descriptor_ = -1;
};

}  // namespace

base::Expected<std::uint16_t, std::string> commonFreePort(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return base::unexpected(std::string("no address to listen on"));
  std::string lastReason;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto first = ProbeSocket::bind(addresses.front(), 0);
    // No retry: port 0 asks for no particular number, so this failure is not a clash over one.
    if (!first) return base::unexpected(first.error());
    const std::uint16_t port = first->second;
    std::vector<ProbeSocket> held;
    bool freeEverywhere = true;
    // Starts at 1 because `first` already holds the port on address 0; with a single address the
    // loop is skipped and that port is returned.
    for (std::size_t i = 1; i < addresses.size() && freeEverywhere; ++i) {
      auto other = ProbeSocket::bind(addresses[i], port);
      if (other) {
        held.push_back(std::move(other->first));
      } else {
        // Any bind failure counts as a taken port and uses up an attempt; only the latest reason
        // reaches the final error.
        lastReason = other.error();
        freeEverywhere = false;
      }
    }
    if (freeEverywhere) return port;
  }
  return base::unexpected("no port is free on every tailnet address (" + lastReason + ")");
}

}  // namespace tandrel::testing
