/*
 * Pins the JSON form of the system action, curtain and session lock messages. Each type makes an
 * exact round trip and is then given inputs that must be refused, so an unknown action or an
 * absent flag is an error and not a default. The last test compares the written text with Python's
 * and needs that tool to be present.
 */
#include "protocol/companion_system_messages.h"

#include <gtest/gtest.h>

#include "payload_record_checks.h"
#include "python_canonical_checks.h"

namespace tandrel::protocol {
namespace {

using payload_checks::PayloadEdit;
using payload_checks::expectEdits;
using payload_checks::expectRoundTrip;
using payload_checks::payload;
using payload_checks::testRequestID;

TEST(CompanionSystemCommand, EveryActionTravelsAsItsCaseName) {
  struct Case {
    CompanionSystemAction action;
    const char* name;
  } cases[] = {
      {CompanionSystemAction::lock, "lock"},
      {CompanionSystemAction::logout, "logout"},
      {CompanionSystemAction::sleep, "sleep"},
      {CompanionSystemAction::disconnect, "disconnect"},
  };
  // An action added to kAllCompanionSystemActions without a row here fails at this line. It also
  // has to come before the loop, which uses one index for both lists and relies on their equal
  // length.
  ASSERT_EQ(std::size(cases), kAllCompanionSystemActions.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(kAllCompanionSystemActions[i], cases[i].action);  // declaration order
    expectRoundTrip(CompanionSystemCommand{testRequestID(), cases[i].action},
                    payload(std::string(R"({"action":")") + cases[i].name + R"(","requestID":$ID})"));
  }
}

// There is no fallback action: a name in the wrong case, an empty one or the number 0 refuses the
// command. An extra key such as "force" is ignored, so it cannot change what the command means.
TEST(CompanionSystemCommand, OnlyKnownActionsDecode) {
  const PayloadEdit edits[] = {
      {"reboot", "/action", base::Json("reboot"), false},
      {"capitalised", "/action", base::Json("Lock"), false},
      {"empty", "/action", base::Json(""), false},
      {"number", "/action", base::Json(0), false},
      {"null", "/action", base::Json(nullptr), false},
      {"missing", "/action", std::nullopt, false},
      {"no request ID", "/requestID", std::nullopt, false},
      {"extra key ignored", "/force", base::Json(true), true},
  };
  expectEdits<CompanionSystemCommand>(payload(R"({"action":"sleep","requestID":$ID})"), edits);
}

// Unlike the Booleans of the stream request, which read as false when absent or null, this flag
// must be sent, and as a real Boolean: 1 and "true" are refused.
TEST(CompanionCurtainCommand, EnabledIsRequired) {
  expectRoundTrip(CompanionCurtainCommand{testRequestID(), true}, payload(R"({"enabled":true,"requestID":$ID})"));
  expectRoundTrip(CompanionCurtainCommand{testRequestID(), false}, payload(R"({"enabled":false,"requestID":$ID})"));
  const PayloadEdit edits[] = {
      {"missing", "/enabled", std::nullopt, false},
      {"null", "/enabled", base::Json(nullptr), false},
      {"text", "/enabled", base::Json("true"), false},
      {"number", "/enabled", base::Json(1), false},
  };
  expectEdits<CompanionCurtainCommand>(payload(R"({"enabled":true,"requestID":$ID})"), edits);
}

TEST(CompanionSessionLockUpdate, RoundTripAndRequiredFlag) {
  expectRoundTrip(CompanionSessionLockUpdate{true}, R"({"isLocked":true})");
  expectRoundTrip(CompanionSessionLockUpdate{false}, R"({"isLocked":false})");
  // Reading an absent flag as false would report an unlocked session that nobody announced, so the
  // update has to fail.
  EXPECT_FALSE(payload_checks::decodes<CompanionSessionLockUpdate>("{}").hasValue());
  EXPECT_FALSE(payload_checks::decodes<CompanionSessionLockUpdate>(R"({"isLocked":null})").hasValue());
  EXPECT_FALSE(payload_checks::decodes<CompanionSessionLockUpdate>("[]").hasValue());
}

TEST(CompanionSystemCommand, EncodingMatchesPythonCanonicalJson) {
  // Stands first because the comparison below needs Python to produce its side.
  TANDREL_REQUIRE_TOOL(tandrel::testing::kSystemPython);
  payload_checks::expectPythonCanonical(CompanionSystemCommand{testRequestID(), CompanionSystemAction::disconnect},
                                        CompanionCurtainCommand{testRequestID(), true},
                                        CompanionSessionLockUpdate{false});
}

}  // namespace
}  // namespace tandrel::protocol
