/*
 * Decides whether a wake packet may go to an IPv4 address by comparing it, as a 32-bit number,
 * with fixed ranges and this machine's subnets. The limited broadcast passes first, reserved
 * ranges and the machine's own addresses are refused next, and only then can a subnet admit the
 * address. With no usable subnet, only the limited broadcast is permitted.
 */
#include "runtime/companion_wake_destination_policy.h"

#include <cstdint>
#include <string_view>

namespace tandrel::runtime {
namespace {

constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFFu;
constexpr std::string_view kTailnetInterfacePrefix = "tailscale";

std::uint32_t hostOrder(const base::IPv4Bytes& bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::uint32_t mask(int prefixLength) {
  // Shifting a 32-bit value by 32 is undefined, so a zero prefix is answered apart. A prefix of 24
  // shifts by 8 and gives 0xFFFFFF00.
  if (prefixLength <= 0) return 0;
  if (prefixLength >= 32) return kLimitedBroadcast;
  return kLimitedBroadcast << (32 - prefixLength);
}

bool within(std::uint32_t address, std::uint32_t network, int prefixLength) {
  return (address & mask(prefixLength)) == (network & mask(prefixLength));
}

// This network (0/8), loopback, the tailnet's shared range, multicast and
// the reserved 240/4 (which holds the limited broadcast).
bool isReserved(std::uint32_t address) {
  return within(address, 0x00000000u, 8) || within(address, 0x7F000000u, 8) || within(address, 0x64400000u, 10) ||
         within(address, 0xE0000000u, 4) || within(address, 0xF0000000u, 4);
}

bool isTailnetInterface(const std::string& name) { return name.starts_with(kTailnetInterfacePrefix); }

}  // namespace

bool isPermittedWakeDestination(const base::IPv4Bytes& destination, const std::vector<AttachedIPv4Subnet>& subnets) {
  const std::uint32_t target = hostOrder(destination);
  // Must precede isReserved, whose 240/4 test also matches this address.
  if (target == kLimitedBroadcast) return true;
  if (isReserved(target)) return false;
  // A full pass of its own, so that no earlier subnet can admit an address that a later entry
  // shows to be local.
  for (const auto& subnet : subnets) {
    // Delivered locally, like loopback.
    if (hostOrder(subnet.address) == target) return false;
  }
  for (const auto& subnet : subnets) {
    const std::uint32_t own = hostOrder(subnet.address);
    if (isTailnetInterface(subnet.interfaceName) || isReserved(own)) continue;
    if (subnet.prefixLength < 1 || subnet.prefixLength >= 32) continue;  // no other host on a /32
    if (!within(target, own, subnet.prefixLength)) continue;
    // A /31 has two hosts and no network address (RFC 3021).
    if (subnet.prefixLength == 31 || target != (own & mask(subnet.prefixLength))) return true;
  }
  return false;
}

}  // namespace tandrel::runtime
