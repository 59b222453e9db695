/*
 * Pins what passes between the companion and those who send it control requests: which numbers
 * count as requests, the exact JSON of the replies, what decoding accepts, and the reply made from
 * each pairing code error. Encoded replies are compared as whole strings, so key order, escaping
 * and left-out fields matter as much as the values. A change that breaks one of these strings
 * changes what the other side receives.
 */
#include <gtest/gtest.h>

#include "app/companion_control_replies.h"
#include "app/companion_control_request.h"
#include "app/companion_pairing_qr_error.h"
#include "network/secure_pairing_error.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

TEST(CompanionControlRequest, OnlyKnownIdentifiersAreRequests) {
  EXPECT_EQ(controlRequestFromIdentifier(1), CompanionControlRequest::status);
  EXPECT_EQ(controlRequestFromIdentifier(2), CompanionControlRequest::pairingQR);
  EXPECT_EQ(controlRequestFromIdentifier(0x54430001), CompanionControlRequest::showMenu);
  // The neighbours of the small identifiers, a negative number and the largest 32-bit value must
  // give nullopt, not an enum value without a name.
  for (std::int32_t other : {0, 3, -1, 0x7fffffff}) EXPECT_EQ(controlRequestFromIdentifier(other), std::nullopt) << other;
}

TEST(CompanionControlReplies, JsonHasSortedKeysPlainSlashesAndLeavesAbsentOut) {
  // An unset optional drops its key instead of writing null, while a set false or 0 is written.
  // The "every field" row gives the members different values, so two that were swapped would show;
  // it also keeps the slash unescaped and the curly quotes as they are.
  struct Case {
    const char* name;
    std::string json;
    std::string expected;
  } cases[] = {
      {"empty command reply", CompanionCommandReply{}.jsonData(), "{}"},
      {"status without screen recording", CompanionControlStatusReply{3, std::nullopt}.jsonData(),
       R"({"streamingClientCount":3})"},
      {"status with screen recording", CompanionControlStatusReply{0, false}.jsonData(),
       R"({"screenRecordingActive":false,"streamingClientCount":0})"},
      {"shown", CompanionCommandReply{299, "shown", {}, {}, {}}.jsonData(), R"({"expiresInSeconds":299,"window":"shown"})"},
      {"every field", CompanionCommandReply{1, "w", "e", "a/b “q”", 7}.jsonData(),
       R"({"error":"e","expiresInSeconds":1,"message":"a/b “q”","retryAfterSeconds":7,"window":"w"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, c.expected);
  }
}

TEST(CompanionControlReplies, DecodingAcceptsSubsetsAndDropsUnknownKeys) {
  auto reply = CompanionCommandReply::decode(R"({"error":"starting","extra":[1],"message":"m"})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, CompanionCommandReply::failure("starting", "m"));
  // Encoding the decoded reply again shows that "extra" was dropped and not carried along.
  EXPECT_EQ(reply->jsonData(), R"({"error":"starting","message":"m"})");
  // A command reply has no required field, so an empty object is valid. Empty text, a number as
  // the window and an array are not.
  EXPECT_TRUE(CompanionCommandReply::decode("{}"));
  EXPECT_FALSE(CompanionCommandReply::decode(""));
  EXPECT_FALSE(CompanionCommandReply::decode(R"({"window":5})"));
  EXPECT_FALSE(CompanionCommandReply::decode("[]"));

  auto status = CompanionControlStatusReply::decode(R"({"streamingClientCount":2,"screenRecordingActive":true})");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (CompanionControlStatusReply{2, true}));
  EXPECT_FALSE(CompanionControlStatusReply::decode(R"({"screenRecordingActive":true})"));  // count required
  // The count must be a whole number; 1.5 is refused, not rounded.
  EXPECT_FALSE(CompanionControlStatusReply::decode(R"({"streamingClientCount":1.5})"));
}

TEST(CompanionPairingQRErrorReply, EachCaseGivesItsCodeMessageAndRetry) {
  using Kind = CompanionPairingQRError::Kind;
  // A fixed moment that is handed to commandReply(), so the waits below do not depend on when the
  // test runs.
  const auto now = base::dateFromSecondsSince2001(800'000'000);
  // The wait is rounded up to whole seconds and is at least 1: 2.1 s gives 3, 60 s stays 60, and a
  // limit that ended 30 s ago gives 1. Rounding down would invite a retry that is still too early.
  // The rate limit messages are taken from the network error for the same time, so both wordings
  // have to stay equal.
  struct Case {
    CompanionPairingQRError error;
    std::string message;
    std::optional<std::int64_t> retry;
  } cases[] = {
      {CompanionPairingQRError::identityUnavailable("No identity."), "No identity.", {}},
      {CompanionPairingQRError::listenerFailed("Port taken."), "Port taken.", {}},
      {CompanionPairingQRError::rateLimited(now + 2100ms),
       network::SecurePairingError::rateLimited(now + 2100ms).errorDescription(), 3},
      {CompanionPairingQRError::rateLimited(now + 60s), network::SecurePairingError::rateLimited(now + 60s).errorDescription(),
       60},
      {CompanionPairingQRError::rateLimited(now - 30s), network::SecurePairingError::rateLimited(now - 30s).errorDescription(),
       1},
      {CompanionPairingQRError::of(Kind::starting),
       "Tandrel Companion is still starting its private service. Try again in a few seconds.", {}},
      {CompanionPairingQRError::of(Kind::serviceOff),
       "Connections are off. Turn on “Allow connections” in the Tandrel Companion menu.", {}},
      {CompanionPairingQRError::of(Kind::tailscaleRequired),
       "Tailscale isn't connected on this computer. Tandrel Companion only works over your tailnet.", {}},
      {CompanionPairingQRError::of(Kind::qrUnavailable), "The pairing QR code could not be drawn.", {}},
      {CompanionPairingQRError::of(Kind::permissionsRequired),
       "Allow Screen Recording and Accessibility first: the welcome window shows the pairing code once both are "
       "allowed.",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.error.code()));
    auto reply = c.error.commandReply(now);
    EXPECT_EQ(reply.error, std::string(c.error.code()));
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(reply.retryAfterSeconds, c.retry);
    // Expiry and window describe a code that was shown, so an error reply must leave them unset.
    EXPECT_EQ(reply.expiresInSeconds, std::nullopt);
    EXPECT_EQ(reply.window, std::nullopt);
  }
}

}  // namespace
}  // namespace tandrel::app
