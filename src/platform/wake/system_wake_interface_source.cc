/*
 * Walks the getifaddrs list and turns each IPv4 entry that is up into a name, an address and a
 * prefix length. An interface with several IPv4 addresses yields several subnets. A failed lookup
 * gives the same empty result as no match.
 */
#include "platform/wake/system_wake_interface_source.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <cstring>

namespace tandrel::platform {
namespace {

// The address must be IPv4. sin_addr is in network order, so bytes[0] is the first octet.
base::IPv4Bytes bytesOf(const sockaddr* address) {
  base::IPv4Bytes bytes{};
  const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
  std::memcpy(bytes.data(), &ipv4->sin_addr, bytes.size());
  return bytes;
}

}  // namespace

std::vector<runtime::AttachedIPv4Subnet> SystemWakeInterfaceSource::attachedIPv4Subnets() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || list == nullptr) return {};
  std::vector<runtime::AttachedIPv4Subnet> subnets;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry may carry no address, so the null test must precede the family test below.
    if ((entry->ifa_flags & IFF_UP) == 0 || entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    if (entry->ifa_addr->sa_family != AF_INET) continue;
    const base::IPv4Bytes mask = bytesOf(entry->ifa_netmask);
    int prefixLength = 0;
    for (std::uint8_t byte : mask) prefixLength += std::popcount(byte);
    subnets.push_back({entry->ifa_name ? entry->ifa_name : "", bytesOf(entry->ifa_addr), prefixLength});
  }
  freeifaddrs(list);
  return subnets;
}

}  // namespace tandrel::platform
