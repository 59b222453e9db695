/*
 * Sorts tailnet addresses, IPv4 first.
 */
#include "network/local_tailnet_address.h"

namespace tandrel::network {

bool LocalTailnetAddress::precedes(const LocalTailnetAddress& a, const LocalTailnetAddress& b) {
  if (a.isIPv4() != b.isIPv4()) return a.isIPv4();
  if (a.interfaceName != b.interfaceName) return a.interfaceName < b.interfaceName;
  return a.address < b.address;
}

}  // namespace tandrel::network
