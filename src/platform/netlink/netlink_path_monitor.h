#pragma once

#include <memory>
#include <string>

#include "app/network_path_monitor.h"
#include "base/expected.h"

namespace asio {
class io_context;
}

namespace tandrel::platform {

// The path monitor over rtnetlink: a route socket subscribed to the link
// and the IPv4 and IPv6 address groups, read on the io_context's threads.
// Every read (one batch of messages, whatever they say) is one report.
// Fails when the socket cannot be made or bound.
base::Expected<std::unique_ptr<app::NetworkPathMonitor>, std::string> makeNetlinkPathMonitor(asio::io_context& context);

}  // namespace tandrel::platform
