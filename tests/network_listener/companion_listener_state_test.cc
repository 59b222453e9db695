/*
 * Checks the listener's plain value types without a listener, a clock or a socket. A state is made
 * by a named factory, turned into its status text and compared together with its payload. The two
 * error types are checked for their fixed messages, and the limits for their standard values and
 * the treatment of negative timeouts. The tests share no state and can run in any order.
 */
#include "network/companion_listener_state.h"

#include <gtest/gtest.h>

#include <chrono>

#include "network/companion_listener_error.h"
#include "network/companion_listener_limits.h"

namespace tandrel::network {
namespace {

TEST(CompanionListenerState, StatusTexts) {
  struct Case {
    const char* name;
    CompanionListenerState state;
    std::string text;
  };
  // A ready state pairs each address with the port, in list order and separated by commas. The
  // IPv6 address stands without brackets here, unlike in the log lines about connections.
  const Case cases[] = {
      {"ready with both families", CompanionListenerState::ready({"100.64.0.1", "fd7a:115c:a1e0::1"}, 59590),
       "Available \u00B7 100.64.0.1:59590, fd7a:115c:a1e0::1:59590 \u00B7 tailnet only"},
      {"ready with one", CompanionListenerState::ready({"100.100.7.1"}, 1), "Available \u00B7 100.100.7.1:1 \u00B7 tailnet only"},
      {"failed", CompanionListenerState::failed("Address already in use"), "Error \u00B7 Address already in use"},
      {"stopped", CompanionListenerState::stopped(), "Stopped"},
      {"waiting", CompanionListenerState::waitingForTailnet(), "Waiting for Tailscale on this computer"},
      {"starting", CompanionListenerState::starting(), "Starting\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.state.statusText(), c.text);
  }
  // The bytes of the separators: U+00B7 and U+2026 in UTF-8.
  EXPECT_EQ(CompanionListenerState::starting().statusText(), "Starting\xE2\x80\xA6");
  EXPECT_EQ(CompanionListenerState::failed("x").statusText(), "Error \xC2\xB7 x");
}

TEST(CompanionListenerState, EqualityComparesPayloads) {
  EXPECT_EQ(CompanionListenerState::ready({"a", "b"}, 1), CompanionListenerState::ready({"a", "b"}, 1));
  // The order of the addresses counts: the same two the other way round are a different state.
  EXPECT_NE(CompanionListenerState::ready({"a", "b"}, 1), CompanionListenerState::ready({"b", "a"}, 1));
  EXPECT_NE(CompanionListenerState::ready({"a"}, 1), CompanionListenerState::ready({"a"}, 2));
  EXPECT_NE(CompanionListenerState::failed("a"), CompanionListenerState::failed("b"));
  EXPECT_NE(CompanionListenerState::stopped(), CompanionListenerState::starting());
}

TEST(CompanionListenerError, Texts) {
  EXPECT_EQ(CompanionListenerError::tailnetInterfaceUnavailable().errorDescription(),
            "Tailscale isn't connected on this computer. Tandrel Companion only works over your tailnet.");
  // The start error holds in a field the same sentence that the other error returns from a method,
  // so a change of wording has to reach both.
  EXPECT_EQ(CompanionListenerStartError::tailnetInterfaceUnavailable().description,
            "Tailscale isn't connected on this computer. Tandrel Companion only works over your tailnet.");
  EXPECT_EQ(CompanionListenerStartError::invalidPort().description, "The port must be between 1 and 65,535.");
}

TEST(CompanionListenerLimits, StandardValuesAndNegativeTimeouts) {
  using std::chrono::seconds;
  const auto& standard = CompanionListenerLimits::standard();
  EXPECT_EQ(standard.maximumConcurrentConnections, 8);
  EXPECT_EQ(standard.initialMessageTimeout, seconds(10));
  EXPECT_EQ(standard.authenticationTimeout, seconds(15));
  EXPECT_EQ(standard.pairingTimeout, seconds(305));
  EXPECT_EQ(&standard, &CompanionListenerLimits::standard()) << "built once";

  // Negative timeouts are raised to zero and others are kept: -1 s and -20 s become 0, and 4 s
  // stays 4 s.
  CompanionListenerLimits negative(3, seconds(-1), seconds(-20), seconds(4));
  EXPECT_EQ(negative.initialMessageTimeout, seconds(0));
  EXPECT_EQ(negative.authenticationTimeout, seconds(0));
  EXPECT_EQ(negative.pairingTimeout, seconds(4));
  EXPECT_EQ(negative.maximumConcurrentConnections, 3);
}

}  // namespace
}  // namespace tandrel::network
