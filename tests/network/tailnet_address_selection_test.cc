/*
 * Feeds lists of local addresses with their interface names to selectTailnetAddresses and compares
 * the result with the expected list. The cases fix a preference: where some interface has both
 * families, its IPv4 address is taken and interfaces with only IPv4 drop out; otherwise at most
 * one address remains. LocalTailnetAddress::precedes, which orders two addresses, is tested by
 * itself.
 */
#include "network/tailnet_address_selection.h"

#include <gtest/gtest.h>

namespace tandrel::network {
namespace {

using Addresses = std::vector<LocalTailnetAddress>;

TEST(TailnetAddressSelection, Table) {
  struct Case {
    const char* name;
    Addresses candidates;
    Addresses expected;
  } cases[] = {
      {"one interface with both families gives its IPv4 address",
       {{"100.101.1.2", "tailscale3"}, {"fd7a:115c:a1e0::ab", "tailscale3"}},
       {{"100.101.1.2", "tailscale3"}}},
      {"an interface with only IPv4 is dropped when another has IPv6",
       {{"100.70.0.1", "tailscale5"}, {"fd7a:115c:a1e0::ab", "tailscale3"}, {"100.101.1.2", "tailscale3"}},
       {{"100.101.1.2", "tailscale3"}}},
      {"only IPv4 anywhere gives at most one address",
       {{"100.64.5.5", "tailscale4"}, {"100.101.1.2", "tailscale3"}},
       {{"100.101.1.2", "tailscale3"}}},
      {"only IPv6",
       {{"fd7a:115c:a1e0::ab", "tailscale3"}},
       {{"fd7a:115c:a1e0::ab", "tailscale3"}}},
      {"two interfaces with both families give two IPv4 addresses by name",
       {{"fd7a:115c:a1e0::2", "tailscale2"}, {"100.64.0.2", "tailscale2"},
        {"100.64.0.10", "tailscale10"}, {"fd7a:115c:a1e0::10", "tailscale10"}},
       {{"100.64.0.10", "tailscale10"}, {"100.64.0.2", "tailscale2"}}},
      {"smaller address text wins within a family",
       {{"fd7a:115c:a1e0::b", "tailscale0"}, {"fd7a:115c:a1e0::a", "tailscale0"}},
       {{"fd7a:115c:a1e0::a", "tailscale0"}}},
      {"address text compared as text, not numerically",
       {{"100.64.0.1", "tailscale0"}, {"100.100.0.1", "tailscale0"}},
       {{"100.100.0.1", "tailscale0"}}},
      {"a tailnet address on another interface is never returned",
       {{"100.64.0.1", "eth0"}, {"fd7a:115c:a1e0::1", "wg0"}, {"100.64.0.1", "utun3"}},
       {}},
      {"link-local and LAN addresses on the tunnel are skipped",
       {{"fe80::1%tailscale0", "tailscale0"}, {"192.168.1.2", "tailscale0"}},
       {}},
      {"an address with a zone keeps its text as reported",
       {{"fd7a:115c:a1e0::ab%tailscale0", "tailscale0"}},
       {{"fd7a:115c:a1e0::ab%tailscale0", "tailscale0"}}},
      {"no candidates", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vectors must match element by element, so a right set in the wrong order fails too.
    EXPECT_EQ(selectTailnetAddresses(c.candidates), c.expected);
  }
}

TEST(LocalTailnetAddress, Precedes) {
  LocalTailnetAddress v4{"100.64.0.1", "tailscale9"};
  LocalTailnetAddress v6{"fd7a:115c:a1e0::1", "tailscale0"};
  // The family outranks the interface name: v4 goes first although tailscale9 sorts after
  // tailscale0.
  EXPECT_TRUE(LocalTailnetAddress::precedes(v4, v6));
  EXPECT_FALSE(LocalTailnetAddress::precedes(v6, v4));
  EXPECT_TRUE(LocalTailnetAddress::precedes({"100.64.0.1", "tailscale10"}, {"100.64.0.1", "tailscale2"}));
  // An address does not precede itself, the strictness std::sort requires of a comparison.
  EXPECT_FALSE(LocalTailnetAddress::precedes(v4, v4));
}

}  // namespace
}  // namespace tandrel::network
