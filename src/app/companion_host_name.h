#pragma once

#include <optional>
#include <string>

namespace tandrel::app {

// The machine's display name: PRETTY_HOSTNAME from /etc/machine-info, else
// the host name; nothing when neither is set.
std::optional<std::string> companionHostName();

}  // namespace tandrel::app
