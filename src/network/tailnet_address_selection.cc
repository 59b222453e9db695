/*
 * Filters the candidates, then notes which interfaces carry IPv6. That set decides the result: one
 * overall best address if it is empty, otherwise the best of each interface in it.
 * LocalTailnetAddress::precedes makes every choice and the final order.
 */
#include "network/tailnet_address_selection.h"

#include <algorithm>
#include <map>
#include <set>

#include "network/tailnet_access_policy.h"

namespace tandrel::network {

std::vector<LocalTailnetAddress> selectTailnetAddresses(
    const std::vector<LocalTailnetAddress>& candidates) {
  std::vector<LocalTailnetAddress> kept;
  for (const auto& candidate : candidates) {
    if (candidate.interfaceName.starts_with(kTailnetInterfacePrefix) &&
        TailnetAccessPolicy::isTailnetAddress(candidate.address)) {
      kept.push_back(candidate);
    }
  }

  std::set<std::string> interfacesWithIPv6;
  for (const auto& candidate : kept) {
    if (!candidate.isIPv4()) interfacesWithIPv6.insert(candidate.interfaceName);
  }

  if (interfacesWithIPv6.empty()) {
    // min_element would return end() here, which must not be dereferenced.
    if (kept.empty()) return {};
    return {*std::min_element(kept.begin(), kept.end(), LocalTailnetAddress::precedes)};
  }

  std::map<std::string, LocalTailnetAddress> bestPerInterface;
  for (const auto& candidate : kept) {
    // An interface with IPv4 alone is dropped once another has IPv6.
    if (interfacesWithIPv6.count(candidate.interfaceName) == 0) continue;
    auto [slot, inserted] = bestPerInterface.try_emplace(candidate.interfaceName, candidate);
    // Of equal candidates the first enumerated stays.
    if (!inserted && LocalTailnetAddress::precedes(candidate, slot->second)) slot->second = candidate;
  }
  std::vector<LocalTailnetAddress> chosen;
  for (auto& [name, address] : bestPerInterface) chosen.push_back(std::move(address));
  std::sort(chosen.begin(), chosen.end(), LocalTailnetAddress::precedes);
  return chosen;
}

}  // namespace tandrel::network
