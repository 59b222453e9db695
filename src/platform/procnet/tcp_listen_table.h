#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tandrel::platform {

inline constexpr std::uint16_t kVncPort = 5900;

// Whether the kernel's socket tables (`procNet`/tcp and tcp6) hold a socket
// listening on `port`, on any address. An unreadable table counts as none.
bool isTcpPortListening(std::uint16_t port, const std::filesystem::path& procNet = "/proc/net");

// Whether one table's text lists a listening socket on `port`.
bool tcpTableListsListener(std::string_view table, std::uint16_t port);

// A VNC server listens on this machine: the fallback for the login window,
// restarts and missing permissions.
inline bool vncServerListening() { return isTcpPortListening(kVncPort); }

}  // namespace tandrel::platform
