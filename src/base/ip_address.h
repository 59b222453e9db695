#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tandrel::base {

using IPv4Bytes = std::array<std::uint8_t, 4>;
using IPv6Bytes = std::array<std::uint8_t, 16>;

// The system's IPv6 text-to-address conversion (inet_pton): every form it
// accepts, in either letter case; no zone, no brackets.
std::optional<IPv6Bytes> parseIPv6(std::string_view text);

// The system's IPv4 text-to-address conversion (inet_pton): exactly four
// dotted decimal parts; bytes in network order.
std::optional<IPv4Bytes> parseIPv4(std::string_view text);

}  // namespace tandrel::base
