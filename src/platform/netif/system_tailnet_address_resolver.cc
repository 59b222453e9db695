/*
 * Lists the addresses of the interfaces that are up as text and leaves the choice among them to
 * selectTailnetAddresses. Text and interface names pass through toValidUtf8 before they are
 * stored.
 */
#include "platform/netif/system_tailnet_address_resolver.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "base/utf8.h"
#include "network/tailnet_address_selection.h"

namespace tandrel::platform {

std::vector<network::LocalTailnetAddress> SystemTailnetAddressResolver::localTailnetAddresses() const {
  return network::selectTailnetAddresses(interfaceAddressCandidates());
}

std::vector<network::LocalTailnetAddress> SystemTailnetAddressResolver::interfaceAddressCandidates() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return {};

  std::vector<network::LocalTailnetAddress> candidates;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr) continue;
    const int family = entry->ifa_addr->sa_family;
    socklen_t length;
    if (family == AF_INET) {
      length = sizeof(sockaddr_in);
    } else if (family == AF_INET6) {
      length = sizeof(sockaddr_in6);
    } else {
      continue;
    }
    std::array<char, 1025> host{};
    // NI_NUMERICHOST formats the address without a name lookup; a link-local one may carry its
    // scope, as in fe80::1%eth0. An entry that cannot be formatted is skipped.
    if (getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string_view text(host.data(), strnlen(host.data(), host.size()));
    candidates.push_back({base::toValidUtf8(text), base::toValidUtf8(entry->ifa_name ? entry->ifa_name : "")});
  }
  freeifaddrs(list);
  return candidates;
}

}  // namespace tandrel::platform
