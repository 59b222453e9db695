/*
 * Checks the hello message that carries a machine's name, fingerprint and capabilities, from
 * construction through JSON text to the length-prefixed frame. One fixed text anchors most of the
 * tests: encoding must produce it byte for byte, decoding must read it back, and the frame must
 * carry it unchanged. Unlike the sorted payload records, the hello is written in its own key order
 * with slashes escaped, while the reader accepts other orders and plain slashes.
 */
#include "protocol/companion_hello.h"

#include <gtest/gtest.h>

#include <string>

#include "support/python_json_peer.h"
#include "support/test_environment.h"

namespace tandrel::protocol {
namespace {

using C = CompanionCapability;

// A raw string, so "\/" is really two characters, and both count towards the frame length checked
// further down. Changing a key's position or a capability's place in the list breaks the exact
// comparisons.
const std::string kTrustedHello =
    R"({"version":2,"machineName":"Studio\/Mac","identityFingerprint":"ab:cd",)"
    R"("capabilities":["screenCaptureKit","h264","securePairing","accessibilityInput","clipboard","fileTransfer",)"
    R"("displayCatalog","richClipboard","remoteFileBrowser","systemCommands","curtainMode","vncFallback"],)"
    R"("capabilityExtensions":["adaptiveVideoControl","wakeRelay","wakeRelayAllowlist","keyFrameRequest",)"
    R"("videoFrameReceipts","sessionLockState","keyCharacterLayout"],"vncFallbackAvailable":true,)"
    R"("vncFallbackNotice":"VNC remains the fallback for the Login Window, restarts, and missing permissions.",)"
    R"("hardwareModel":"Mac14,13"})";

TEST(CompanionHello, BuildsFromTheFullCapabilityList) {
  // The caller passes neither version nor notice; the constructor supplies both. With false the
  // list has 11 capabilities, one fewer than the 12 in the fixed text, which is built with true.
  CompanionHello hello("Studio", "ab:cd", advertisedCapabilities(false), true);
  EXPECT_EQ(hello.version, 2);
  EXPECT_EQ(hello.vncFallbackNotice,
            "VNC remains the fallback for the Login Window, restarts, and missing permissions.");
  EXPECT_EQ(hello.capabilities.size(), 11U);
  ASSERT_TRUE(hello.capabilityExtensions.has_value());
  EXPECT_EQ(hello.capabilityExtensions->size(), 7U);
  EXPECT_EQ(hello.hardwareModel, std::nullopt);
}

TEST(CompanionHello, WritesDeclaredKeyOrderWithEscapedSlashes) {
  CompanionHello hello("Studio/Mac", "ab:cd", advertisedCapabilities(true), true, "Mac14,13");
  auto json = hello.encode();
  ASSERT_TRUE(json.hasValue()) << json.error().message;
  EXPECT_EQ(*json, kTrustedHello);
}

TEST(CompanionHello, LeavesOutAbsentOptionalKeys) {
  // This capability list brings no extensions and no model is given, so both keys are left out
  // rather than written as null. The notice is written even though the fallback flag is false.
  CompanionHello hello("Mac", "fp", {C::h264, C::vncFallback}, false);
  EXPECT_EQ(*hello.encode(),
            R"({"version":2,"machineName":"Mac","identityFingerprint":"fp","capabilities":["h264","vncFallback"],)"
            R"("vncFallbackAvailable":false,)"
            R"("vncFallbackNotice":"VNC remains the fallback for the Login Window, restarts, and missing permissions."})");
}

TEST(CompanionHello, ReadsBackInAnyKeyOrder) {
  CompanionHello hello("Studio/Mac", "ab:cd", advertisedCapabilities(true), true, "Mac14,13");
  auto decoded = CompanionHello::decode(kTrustedHello);
  ASSERT_TRUE(decoded.hasValue()) << decoded.error().message;
  EXPECT_EQ(*decoded, hello);
  EXPECT_EQ(decoded->machineName, "Studio/Mac");

  // Parsing and dumping again reorders the keys and writes "/" without its backslash, so this
  // second read covers both differences at once.
  auto sorted = base::dumpJson(*base::parseJson(kTrustedHello));
  ASSERT_TRUE(sorted.hasValue());
  auto fromSorted = CompanionHello::decode(*sorted);
  ASSERT_TRUE(fromSorted.hasValue());
  EXPECT_EQ(*fromSorted, hello);
}

TEST(CompanionHello, ReadingTable) {
  struct Case {
    const char* name;
    std::string json;
    bool decodes;
  };
  // head ends in a comma and minimal has no closing brace, so each case must finish the object
  // itself. The two version cases spell out their whole text because head already contains a valid
  // version.
  const std::string head = R"({"version":2,"machineName":"m","identityFingerprint":"f",)";
  const std::string minimal = head + R"("capabilities":[],"vncFallbackAvailable":true,"vncFallbackNotice":"n")";
  // Optional keys may be missing or null and unknown keys are ignored, but a capability name
  // outside the known set fails the whole message. Extension names are looser: "x" is accepted.
  const Case cases[] = {
      {"minimal", minimal + "}", true},
      {"with optionals", minimal + R"(,"capabilityExtensions":["x"],"hardwareModel":"h"})", true},
      {"null optionals", minimal + R"(,"capabilityExtensions":null,"hardwareModel":null})", true},
      {"unknown key", minimal + R"(,"future":{"a":1}})", true},
      {"escaped slash", head + R"("capabilities":[],"vncFallbackAvailable":true,"vncFallbackNotice":"a\/b"})", true},
      {"no version", R"({"machineName":"m","identityFingerprint":"f","capabilities":[],"vncFallbackAvailable":true,"vncFallbackNotice":"n"})", false},
      {"version with a fraction", R"({"version":2.5,"machineName":"m","identityFingerprint":"f","capabilities":[],"vncFallbackAvailable":true,"vncFallbackNotice":"n"})", false},
      {"no notice", head + R"("capabilities":[],"vncFallbackAvailable":true})", false},
      {"no capabilities", head + R"("vncFallbackAvailable":true,"vncFallbackNotice":"n"})", false},
      {"unknown capability", head + R"("capabilities":["teleport"],"vncFallbackAvailable":true,"vncFallbackNotice":"n"})", false},
      {"fallback flag as text", head + R"("capabilities":[],"vncFallbackAvailable":"yes","vncFallbackNotice":"n"})", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompanionHello::decode(c.json).hasValue(), c.decodes) << c.json;
  }
}

TEST(CompanionHello, PythonReadsTheSameValue) {
  TANDREL_REQUIRE_TOOL(tandrel::testing::kSystemPython);
  auto canonical = base::dumpJson(*base::parseJson(kTrustedHello));
  ASSERT_TRUE(canonical.hasValue());
  // Both sides parse the same text and write it in canonical form, so equal strings show that they
  // read the same value, whatever the original key order and escaping.
  auto python = tandrel::testing::pythonCanonicalJson({kTrustedHello});
  ASSERT_TRUE(python.has_value()) << "the Python JSON peer did not run";
  EXPECT_EQ((*python)[0], *canonical);
  EXPECT_NE(canonical->find("Studio/Mac"), std::string::npos);
}

TEST(CompanionHello, EncodedFrameIsTheJsonBehindItsBigEndianLength) {
  CompanionHello hello("Studio/Mac", "ab:cd", advertisedCapabilities(true), true, "Mac14,13");
  auto frame = hello.encodedFrame();
  ASSERT_TRUE(frame.hasValue());
  // The prefix counts only the JSON bytes, not its own four. The text is longer than 255 bytes and
  // shorter than 65536, so the two low bytes carry the length and the two high ones are zero.
  const auto n = kTrustedHello.size();
  ASSERT_EQ(frame->size(), n + 4);
  EXPECT_EQ((*frame)[0], (n >> 24) & 0xff);
  EXPECT_EQ((*frame)[1], (n >> 16) & 0xff);
  EXPECT_EQ((*frame)[2], (n >> 8) & 0xff);
  EXPECT_EQ((*frame)[3], n & 0xff);
  EXPECT_EQ(std::string(frame->begin() + 4, frame->end()), kTrustedHello);
}

TEST(CompanionHello, FrameLimitIsInclusive) {
  // The limit is a parameter, so the boundary can be tested with four and five bytes instead of
  // gigabytes. The real maximum, 4294967295, is the largest length that a four-byte prefix can
  // express.
  auto atLimit = hello_detail::frame("abcd", 4);
  ASSERT_TRUE(atLimit.hasValue());
  EXPECT_EQ(*atLimit, (base::Bytes{0, 0, 0, 4, 'a', 'b', 'c', 'd'}));
  auto over = hello_detail::frame("abcde", 4);
  ASSERT_FALSE(over.hasValue());
  EXPECT_EQ(over.error(), CompanionProtocolError::frameTooLarge());
  EXPECT_EQ(CompanionHello::kMaximumJsonLength, 4294967295U);
}

TEST(CompanionHello, TextThatIsNotUtf8CannotBeFramed) {
  // The byte 0xff never occurs in UTF-8, so the JSON cannot be written and the error must come out
  // of encodedFrame() instead of a frame.
  CompanionHello hello("bad\xff", "fp", {}, true);
  auto frame = hello.encodedFrame();
  ASSERT_FALSE(frame.hasValue());
  EXPECT_EQ(frame.error().kind, CompanionProtocolError::Kind::encodingFailed);
}

}  // namespace
}  // namespace tandrel::protocol
