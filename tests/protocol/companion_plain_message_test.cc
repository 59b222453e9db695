#include "protocol/companion_plain_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocol/companion_secure_frame_codec.h"
#include "protocol/message_decode_table.h"
#include "support/python_json_peer.h"
#include "support/test_environment.h"

namespace tandrel::protocol {
namespace {

using namespace std::chrono_literals;
using Message = CompanionPlainMessage;

const base::Uuid kInvitation = *base::Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

base::Date dateAtMilliseconds(std::int64_t milliseconds) {
  return base::Date(std::chrono::milliseconds(milliseconds));
}

std::int64_t wholeMilliseconds(base::Date date) {
  // The wire holds a double; compare to the nearest millisecond.
  return std::chrono::round<std::chrono::milliseconds>(date.time_since_epoch()).count();
}

CompanionPairingChallenge challenge() {
  CompanionPairingChallenge out;
  out.invitationID = kInvitation;
  out.companionPublicKey = base::Bytes(32, 0xff);  // Base64 with "/"
  out.companionFingerprint = "sha256:ab/cd";
  out.nonce = base::Bytes(32, 0xfb);
  out.expiresAt = dateAtMilliseconds(1'700'000'000'123);
  out.expiresInSeconds = 299;
  return out;
}

TEST(CompanionPlainMessage, RefusalUnitIsTheExact62ByteBody) {
  auto unit = encodePlainMessage(Message::rejected("Client message is not allowed."));
  ASSERT_TRUE(unit.hasValue()) << unit.error();
  const std::string body = R"({"payload":"Client message is not allowed.","type":"rejected"})";
  ASSERT_EQ(body.size(), 62U);
  ASSERT_EQ(unit->size(), 66U);
  EXPECT_EQ((base::Bytes(unit->begin(), unit->begin() + 4)), (base::Bytes{0x00, 0x00, 0x00, 0x3E}));
  EXPECT_EQ(std::string(unit->begin() + 4, unit->end()), body);
}

TEST(CompanionPlainMessage, ChallengeKeysAreSortedAndSlashesKept) {
  auto json = Message::pairingChallenge(challenge()).encode();
  ASSERT_TRUE(json.hasValue());
  // The date's digits are free as long as they read back; check its value,
  // then the rest byte for byte.
  const std::string dateKey = R"("expiresAt":)";
  const auto at = json->find(dateKey);
  ASSERT_NE(at, std::string::npos);
  const auto end = json->find(',', at);
  const std::string number = json->substr(at + dateKey.size(), end - at - dateKey.size());
  EXPECT_NEAR(std::stod(number), 1'700'000'000'123.0, 0.001);
  json->replace(at + dateKey.size(), number.size(), "1700000000123.0");
  const std::string key = "//////////////////////////////////////////8=";
  const std::string nonce = "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=";
  EXPECT_EQ(*json, R"({"payload":{"companionFingerprint":"sha256:ab/cd","companionPublicKey":")" + key +
                       R"(","expiresAt":1700000000123.0,"expiresInSeconds":299,)"
                       R"("invitationID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","nonce":")" +
                       nonce + R"("},"type":"pairingChallenge"})");
}

std::vector<Message> everyKind() {
  return {
      Message::pairingRequest({"Anna’s iPad / Pro", base::Bytes(32, 0x01)}),
      Message::pairingChallenge(challenge()),
      Message::pairingCompletion({kInvitation, "042917"}),
      Message::pairingAccepted({"sha256:0011"}),
      Message::authenticationRequest({"sha256:0011", base::Bytes(32, 0x7f)}),
      Message::authenticationChallenge({base::Bytes(32, 0x10), base::Bytes(32, 0x20)}),
      Message::rejected("iPad not paired."),
  };
}

TEST(CompanionPlainMessage, EveryKindRoundTrips) {
  const auto messages = everyKind();
  ASSERT_EQ(messages.size(), Message::kKindNames.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& message = messages[i];
    SCOPED_TRACE(std::string(message.type()));
    EXPECT_EQ(static_cast<std::size_t>(message.kind()), i);
    auto json = message.encode();
    ASSERT_TRUE(json.hasValue());
    EXPECT_TRUE(json->starts_with(R"({"payload":)"));
    EXPECT_TRUE(json->ends_with(R"(,"type":")" + std::string(message.type()) + R"("})"));
    auto decoded = Message::decode(*json);
    ASSERT_TRUE(decoded.hasValue()) << decoded.error().message;
    if (const auto* original = message.payloadIf<CompanionPairingChallenge>()) {
      const auto* read = decoded->payloadIf<CompanionPairingChallenge>();
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(wholeMilliseconds(read->expiresAt), wholeMilliseconds(original->expiresAt));
      auto same = *read;
      same.expiresAt = original->expiresAt;
      EXPECT_EQ(same, *original);
    } else {
      EXPECT_TRUE(*decoded == message);
    }
  }
}

TEST(CompanionPlainMessage, EncodingMatchesPythonCanonicalJson) {
  TANDREL_REQUIRE_TOOL(tandrel::testing::kSystemPython);
  std::vector<std::string> ours;
  for (const auto& message : everyKind()) ours.push_back(*message.encode());
  auto python = tandrel::testing::pythonCanonicalJson(ours);
  ASSERT_TRUE(python.has_value()) << "the Python JSON peer did not run";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(ours[i]);
    EXPECT_EQ(ours[i], (*python)[i]);
  }
}

TEST(CompanionPlainMessage, DatesAreMillisecondsSince1970) {
  auto challengeWith = [](const std::string& expiresAt, const std::string& extra) {
    return R"({"type":"pairingChallenge","payload":{"invitationID":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",)"
           R"("companionPublicKey":"AAAA","companionFingerprint":"f","nonce":"","expiresAt":)" +
           expiresAt + extra + "}}";
  };
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::int64_t> milliseconds;  // none: undecodable
    std::optional<std::int64_t> expiresInSeconds;
  };
  const Case cases[] = {
      {"integral", challengeWith("1700000000123", ""), 1'700'000'000'123, std::nullopt},
      {"fraction", challengeWith("1700000000123.4", ""), 1'700'000'000'123, std::nullopt},
      {"epoch", challengeWith("0", R"(,"expiresInSeconds":0)"), 0, 0},
      {"with seconds left", challengeWith("1000", R"(,"expiresInSeconds":4)"), 1000, 4},
      {"null seconds left", challengeWith("1000", R"(,"expiresInSeconds":null)"), 1000, std::nullopt},
      {"seconds left with a fraction", challengeWith("1000", R"(,"expiresInSeconds":4.9)"), std::nullopt, std::nullopt},
      {"date as text", challengeWith(R"("1000")", ""), std::nullopt, std::nullopt},
      {"date missing", R"({"type":"pairingChallenge","payload":{"invitationID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","companionPublicKey":"","companionFingerprint":"f","nonce":""}})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Message::decode(c.json);
    ASSERT_EQ(decoded.hasValue(), c.milliseconds.has_value()) << c.json;
    if (!decoded) continue;
    const auto* read = decoded->payloadIf<CompanionPairingChallenge>();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(wholeMilliseconds(read->expiresAt), *c.milliseconds);
    EXPECT_EQ(read->expiresInSeconds, c.expiresInSeconds);
    EXPECT_EQ(read->invitationID, kInvitation);
  }
}

TEST(CompanionPairingChallenge, SecondsUntilExpiryAreWholeAndNeverNegative) {
  const auto now = dateAtMilliseconds(1'700'000'000'000);
  struct Case {
    const char* name;
    base::Date expiresAt;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"4.9 seconds", now + 4900ms, 4},
      {"exactly 5 seconds", now + 5s, 5},
      {"under a second", now + 999ms, 0},
      {"now", now, 0},
      {"a moment ago", now - 1ms, 0},
      {"long ago", now - 24h, 0},
      {"five minutes", now + 300s, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompanionPairingChallenge::secondsUntil(c.expiresAt, now), c.expected);
  }
}

TEST(CompanionPlainMessage, DecodingTable) {
  const std::vector<message_checks::DecodeCase<Message>> cases{
      {"rejected", R"({"type":"rejected","payload":"No."})", Message::rejected("No.")},
      {"rejected with an empty reason", R"({"type":"rejected","payload":""})", Message::rejected("")},
      {"rejected as an object", R"({"type":"rejected","payload":{"reason":"No."}})", std::nullopt},
      {"rejected without payload", R"({"type":"rejected"})", std::nullopt},
      {"rejected with null payload", R"({"type":"rejected","payload":null})", std::nullopt},
      {"client-sent challenge still decodes",
       R"({"payload":{"companionFingerprint":"f","companionPublicKey":"","expiresAt":5,"invitationID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","nonce":""},"type":"pairingChallenge"})",
       Message::pairingChallenge({kInvitation, {}, "f", {}, dateAtMilliseconds(5), std::nullopt})},
      {"pairing request", R"({"type":"pairingRequest","payload":{"clientName":"iPad","clientPublicKey":"AQID","x":1}})",
       Message::pairingRequest({"iPad", {1, 2, 3}})},
      {"pairing request with bad Base64", R"({"type":"pairingRequest","payload":{"clientName":"iPad","clientPublicKey":"AQI"}})",
       std::nullopt},
      {"pairing request without a name", R"({"type":"pairingRequest","payload":{"clientPublicKey":"AQID"}})",
       std::nullopt},
      {"completion with a bad UUID",
       R"({"type":"pairingCompletion","payload":{"invitationID":"3F2504E0","verificationCode":"123456"}})",
       std::nullopt},
      {"completion with a numeric code",
       R"({"type":"pairingCompletion","payload":{"invitationID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301","verificationCode":123456}})",
       std::nullopt},
      {"authentication request", R"({"type":"authenticationRequest","payload":{"clientFingerprint":"f","clientNonce":""}})",
       Message::authenticationRequest({"f", {}})},
      {"authentication challenge missing its proof",
       R"({"type":"authenticationChallenge","payload":{"serverNonce":""}})", std::nullopt},
      {"accepted", R"({"type":"pairingAccepted","payload":{"clientFingerprint":"f"}})",
       Message::pairingAccepted({"f"})},
      {"unknown type", R"({"type":"hello","payload":{}})", std::nullopt},
      {"type in other letter case", R"({"type":"Rejected","payload":"No."})", std::nullopt},
      {"no type", R"({"payload":"No."})", std::nullopt},
      {"not an object", R"("rejected")", std::nullopt},
      {"not JSON", R"({"type":"rejected","payload":"No.")", std::nullopt},
  };
  message_checks::expectDecodingTable<Message>(cases);
}

TEST(CompanionPlainMessage, WriterRefusesUnitsOverTheLimit) {
  const std::size_t overhead = std::string(R"({"payload":"","type":"rejected"})").size();
  const std::string fits(CompanionSecureFrameCodec::kMaximumUnitLength - overhead, 'a');
  auto unit = encodePlainMessage(Message::rejected(fits));
  ASSERT_TRUE(unit.hasValue());
  EXPECT_EQ(unit->size(), CompanionSecureFrameCodec::kMaximumUnitLength + 4);

  auto over = encodePlainMessage(Message::rejected(fits + "a"));
  ASSERT_FALSE(over.hasValue());
  EXPECT_EQ(over.error(), CompanionSecureProtocolError::frameTooLarge().errorDescription());
}

TEST(CompanionPlainMessage, WriterRefusesTextThatIsNotUtf8) {
  auto unit = encodePlainMessage(Message::pairingAccepted({"\xfe"}));
  EXPECT_FALSE(unit.hasValue());
}

}  // namespace
}  // namespace tandrel::protocol
