#pragma once

#include <string_view>
#include <vector>

#include "network/local_tailnet_address.h"

namespace tandrel::network {

// Tailscale's tunnel interfaces on Linux are named "tailscale0", ...
inline constexpr std::string_view kTailnetInterfacePrefix = "tailscale";

// Picks the addresses to listen on from (address, interface) candidates in
// enumeration order: only tailnet addresses on tailnet interfaces; when any
// interface carries a tailnet IPv6 address, one address per such interface
// (IPv4 preferred); otherwise at most one address. Pure.
std::vector<LocalTailnetAddress> selectTailnetAddresses(
    const std::vector<LocalTailnetAddress>& candidates);

}  // namespace tandrel::network
