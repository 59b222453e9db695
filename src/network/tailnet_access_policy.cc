/*
 * Tests by number alone whether a host text lies in one of two address ranges. The host is
 * normalized once, then tried as IPv4 and, if that fails, as IPv6. Text that neither test can
 * parse is refused.
 */
#include "network/tailnet_access_policy.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/ip_address.h"
#include "base/whitespace.h"

namespace tandrel::network {

namespace {

// A decimal piece of a dotted quad: digits only, leading zeros allowed.
std::optional<int> octetValue(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  int value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked per digit, so value never exceeds 2559 and a long run cannot overflow.
    if (value > 255) return std::nullopt;
  }
  return value;
}

constexpr std::array<std::uint8_t, 6> kTailnetIPv6Prefix = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};

}  // namespace

std::string TailnetAccessPolicy::normalizedHost(std::string_view host) {
  std::string text = base::trimmedWhitespaceAndNewlines(host);
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // With the brackets already gone, "[fe80::1%eth0]" ends as "fe80::1"; cutting the zone first
  // would strand the opening bracket.
  if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  return text;
}

bool TailnetAccessPolicy::isTailnetIPv4(std::string_view host) {
  std::array<int, 4> values{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view piece =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Refuses a fifth piece before it is written past the array.
    if (count == values.size()) return false;
    auto value = octetValue(piece);
    if (!value) return false;
    values[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return count == 4 && values[0] == 100 && values[1] >= 64 && values[1] <= 127;
}

bool TailnetAccessPolicy::isTailnetIPv6(std::string_view host) {
  auto bytes = base::parseIPv6(host);
  if (!bytes) return false;
  for (std::size_t i = 0; i < kTailnetIPv6Prefix.size(); ++i) {
    if ((*bytes)[i] != kTailnetIPv6Prefix[i]) return false;
  }
  return true;
}

bool TailnetAccessPolicy::isTailnetAddress(std::string_view host) {
  std::string normalized = normalizedHost(host);
  return isTailnetIPv4(normalized) || isTailnetIPv6(normalized);
}

bool TailnetAccessPolicy::allows(const NetworkEndpoint& endpoint) {
  if (!endpoint.isHostPort()) return false;
  return isTailnetAddress(endpoint.host);
}

}  // namespace tandrel::network
