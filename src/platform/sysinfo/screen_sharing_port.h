#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tandrel::platform {

inline constexpr unsigned kScreenSharingPort = 5900;

// Whether a TCP socket of this network namespace listens on port 5900 (a
// VNC server), on any local address, from <procRoot>/net/tcp and tcp6; none
// when neither table can be read. Used by the hello's vncFallbackAvailable
// and the status's screenSharingEnabled.
std::optional<bool> isListeningOnScreenSharingPort(const std::filesystem::path& procRoot = "/proc");

// One /proc/net/tcp{,6} table: whether a row in state LISTEN has local port
// 5900; none when the text is not such a table.
std::optional<bool> procNetTcpListensOnScreenSharingPort(std::string_view table);

}  // namespace tandrel::platform
