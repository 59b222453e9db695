/*
 * Runs a table of sessions through the wake relay request service, each against a fresh host that
 * records what is sent and which sessions are closed. Each row is checked twice: first the plain
 * yes or no, then what an actual relay request does to the session. The two must agree, or a
 * session could be told one thing and treated as another.
 */
#include "runtime/companion_wake_relay_request_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fakes/runtime/recording_session_host.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionCapability;
using Kind = protocol::CompanionSecureMessageKind;

// Relaying needs a registered, authenticated session that negotiated both
// capabilities; any other is closed, and without a relay the answer is a
// refusal.
TEST(WakeRelayRequestServiceTest, OnlyACurrentAuthenticatedSessionWithBothCapabilitiesMayRelay) {
  struct Case {
    bool authenticated;
    bool registered;
    std::set<CompanionCapability> capabilities;
    bool allowed;
  };
  const std::set<CompanionCapability> both = {CompanionCapability::wakeRelay, CompanionCapability::wakeRelayAllowlist};
  const Case cases[] = {
      {true, true, both, true},
      {true, true, {CompanionCapability::wakeRelay}, false},
      {true, true, {CompanionCapability::wakeRelayAllowlist}, false},
      {false, true, both, false},
      {true, false, both, false},
  };
  for (const auto& testCase : cases) {
    auto host = std::make_shared<RecordingSessionHost>();
    // No relay is given, so an allowed request ends in a response with an error text, which is
    // still distinct from being closed.
    runtime::CompanionWakeRelayRequestService service{*host, nullptr};
    auto session = host->addSession("tablet", testCase.authenticated);
    session->negotiatedCapabilities = testCase.capabilities;
    // Forgotten only after it was set up in full, so registration is all this row lacks.
    if (!testCase.registered) host->forget(session);
    EXPECT_EQ(service.isWakeRelayAllowed(*session), testCase.allowed);

    service.relayWake({protocol::CompanionRequestID::random(), base::Uuid::random()}, session);
    if (testCase.allowed) {
      EXPECT_TRUE(host->closed.empty());
      const auto sent = host->sentTo(session);
      ASSERT_EQ(sent.size(), 1u);
      const auto* response = sent[0].payloadOf<Kind::wakeRelayResponse>();
      ASSERT_NE(response, nullptr);
      EXPECT_TRUE(response->errorMessage.has_value());
    } else {
      EXPECT_EQ(host->closed.size(), 1u);
      // A session that may not relay is closed without any response.
      EXPECT_TRUE(host->sentTo(session).empty());
    }
  }
}

}  // namespace
}  // namespace tandrel::testing
