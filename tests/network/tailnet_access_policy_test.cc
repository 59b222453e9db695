/*
 * Table-driven GoogleTest cases pin down which hosts and endpoints count as tailnet addresses. The
 * first table feeds bare hosts to the range predicates, the second checks how raw host text is
 * cleaned up, and the third checks the admission decision on whole endpoints, including hosts that
 * still need that clean-up. The tables share no state, so the tests can run in any order.
 */
#include "network/tailnet_access_policy.h"

#include <gtest/gtest.h>

namespace tandrel::network {
namespace {

// The two flags are the expected results of the separate IPv4 and IPv6 predicates. No row sets
// both, and their OR is the result expected of the combined check.
struct HostCase {
  const char* name;
  std::string host;
  bool ipv4;
  bool ipv6;
};

TEST(TailnetAccessPolicy, RangeTestsOnNormalizedHosts) {
  const HostCase cases[] = {
      {"lowest tailnet IPv4", "100.64.0.0", true, false},
      {"highest tailnet IPv4", "100.127.255.255", true, false},
      {"leading zero", "100.064.1.1", true, false},
      {"many leading zeros", "0100.00064.000.01", true, false},
      {"just below the range", "100.63.255.255", false, false},
      {"just above the range", "100.128.0.1", false, false},
      {"three pieces", "100.64.1", false, false},
      {"five pieces", "100.64.1.2.3", false, false},
      {"empty piece", "100..64.1", false, false},
      {"trailing dot", "100.64.1.2.", false, false},
      {"piece above 255", "100.64.1.256", false, false},
      {"plus sign", "100.+64.1.2", false, false},
      {"letter", "100.64.1.a", false, false},
      {"hexadecimal", "0x64.64.1.2", false, false},
      {"inner space", "100.64. 1.2", false, false},
      {"not the first octet", "10.64.1.2", false, false},
      {"tailnet IPv6", "fd7a:115c:a1e0::1", false, true},
      {"upper case uncompressed", "FD7A:115C:A1E0:0000:0000:0000:0000:0001", false, true},
      {"neighbouring /48", "fd7a:115c:a1e1::1", false, false},
      {"link local", "fe80::1", false, false},
      {"IPv4-mapped tailnet address", "::ffff:100.64.1.2", false, false},
      {"empty", "", false, false},
      {"host name", "tailnet-host.example", false, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; EXPECT_EQ does not stop the loop, so later rows still
    // run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TailnetAccessPolicy::isTailnetIPv4(c.host), c.ipv4);
    EXPECT_EQ(TailnetAccessPolicy::isTailnetIPv6(c.host), c.ipv6);
    EXPECT_EQ(TailnetAccessPolicy::isTailnetAddress(c.host), c.ipv4 || c.ipv6);
  }
}

TEST(TailnetAccessPolicy, Normalization) {
  // Brackets must come off before the zone is cut. Cutting "[fd7a:115c:a1e0::1%tailscale0]" at the
  // percent first would lose the closing bracket and leave an unbalanced opening one, which is
  // kept as it is.
  struct Case {
    const char* name;
    std::string host;
    std::string normalized;
  } cases[] = {
      {"trims spaces", "  100.64.1.2 ", "100.64.1.2"},
      {"trims line breaks and tabs", "\n\t100.64.1.2\r\n", "100.64.1.2"},
      {"trims Unicode spaces", "\u00a0100.64.1.2\u3000", "100.64.1.2"},
      {"one bracket pair", "[fd7a:115c:a1e0::1]", "fd7a:115c:a1e0::1"},
      {"only one bracket pair", "[[fd7a:115c:a1e0::1]]", "[fd7a:115c:a1e0::1]"},
      {"zone cut", "fd7a:115c:a1e0::1%tailscale0", "fd7a:115c:a1e0::1"},
      {"zone inside brackets", "[fd7a:115c:a1e0::1%tailscale0]", "fd7a:115c:a1e0::1"},
      {"cut at the first percent", "fe80::1%a%b", "fe80::1"},
      {"unbalanced bracket kept", "[fd7a:115c:a1e0::1", "[fd7a:115c:a1e0::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TailnetAccessPolicy::normalizedHost(c.host), c.normalized);
  }
}

TEST(TailnetAccessPolicy, EndpointAdmission) {
  struct Case {
    const char* name;
    NetworkEndpoint endpoint;
    bool allowed;
  } cases[] = {
      {"tailnet IPv4", NetworkEndpoint::hostPort("100.101.1.2", 59590), true},
      {"spaces around the host", NetworkEndpoint::hostPort(" 100.64.1.2 ", 1), true},
      {"port is ignored", NetworkEndpoint::hostPort("100.64.1.2", 0), true},
      {"tailnet IPv6 with zone", NetworkEndpoint::hostPort("fd7a:115c:a1e0::ab%tailscale0", 5), true},
      {"bracketed tailnet IPv6", NetworkEndpoint::hostPort("[fd7a:115c:a1e0::ab]", 5), true},
      {"link local with zone", NetworkEndpoint::hostPort("fe80::1%tailscale0", 5), false},
      {"private LAN address", NetworkEndpoint::hostPort("192.168.1.20", 5), false},
      {"IPv4-mapped", NetworkEndpoint::hostPort("::ffff:100.64.1.2", 5), false},
      {"host name", NetworkEndpoint::hostPort("mac.tailnet.ts.net", 5), false},
      {"host name of a tailnet address", NetworkEndpoint::hostPort("100.64.1.2.nip.io", 5), false},
      {"service endpoint", NetworkEndpoint::service("100.64.1.2"), false},
      {"path endpoint", NetworkEndpoint::unixPath("/run/100.64.1.2"), false},
      {"URL endpoint", NetworkEndpoint::url("tcp://100.64.1.2:5"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TailnetAccessPolicy::allows(c.endpoint), c.allowed);
  }
}

}  // namespace
}  // namespace tandrel::network
