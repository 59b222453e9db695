#pragma once

#include <string>

namespace tandrel::network {

// One local tailnet address to listen on.
struct LocalTailnetAddress {
  std::string address;        // numeric host exactly as the system reported it
  std::string interfaceName;  // the tunnel interface, e.g. "tailscale0"

  // The strict order of every sort of addresses: IPv4 (text with ".") before
  // IPv6, then interface name, then address text, both compared as plain text.
  static bool precedes(const LocalTailnetAddress& a, const LocalTailnetAddress& b);

  bool isIPv4() const { return address.find('.') != std::string::npos; }

  bool operator==(const LocalTailnetAddress&) const = default;
};

}  // namespace tandrel::network
