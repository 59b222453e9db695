#pragma once

#include <string>
#include <string_view>

#include "network/network_endpoint.h"

namespace tandrel::network {

// Decides whether an address belongs to the tailnet: IPv4 100.64.0.0/10 or
// IPv6 fd7a:115c:a1e0::/48. Stateless; every operation is pure and may run
// on any thread.
class TailnetAccessPolicy {
 public:
  // Trims white space and line breaks, removes one pair of surrounding
  // brackets, then cuts an IPv6 zone ("%...").
  static std::string normalizedHost(std::string_view host);

  // Both expect a normalized host.
  static bool isTailnetIPv4(std::string_view host);
  static bool isTailnetIPv6(std::string_view host);

  // Normalizes, then accepts what either range test accepts.
  static bool isTailnetAddress(std::string_view host);

  // Admission of a remote endpoint: only a numeric host-and-port endpoint in
  // a tailnet range passes; names are never resolved, the port is ignored.
  static bool allows(const NetworkEndpoint& endpoint);
};

}  // namespace tandrel::network
