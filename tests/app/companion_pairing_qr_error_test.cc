/*
 * Checks the error values a pairing QR request can end in, and the character set used to
 * percent-encode the link's parts. The errors are built through factories, some with a text or a
 * date, and compared by kind and payload. The encoding is checked twice: by worked strings, then
 * byte by byte over the full range.
 */
#include "app/companion_pairing_qr_error.h"

#include <gtest/gtest.h>

#include "app/pairing_qr_allowed_characters.h"

namespace tandrel::app {
namespace {

using Kind = CompanionPairingQRError::Kind;

// The expected codes are spelled out rather than derived from the enum, so a renamed code fails
// here.
TEST(CompanionPairingQRError, CodesAreTheCaseNames) {
  struct Case {
    CompanionPairingQRError error;
    const char* code;
  } cases[] = {
      {CompanionPairingQRError::identityUnavailable("no identity"), "identityUnavailable"},
      {CompanionPairingQRError::listenerFailed("failed"), "listenerFailed"},
      {CompanionPairingQRError::rateLimited(base::dateFromSecondsSince2001(5)), "rateLimited"},
      {CompanionPairingQRError::of(Kind::starting), "starting"},
      {CompanionPairingQRError::of(Kind::serviceOff), "serviceOff"},
      {CompanionPairingQRError::of(Kind::tailscaleRequired), "tailscaleRequired"},
      {CompanionPairingQRError::of(Kind::qrUnavailable), "qrUnavailable"},
      {CompanionPairingQRError::of(Kind::permissionsRequired), "permissionsRequired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.code(), c.code);
  }
}

// Both parts count: the same text "a" under two kinds is unequal, and so are two rate limits one
// second apart.
TEST(CompanionPairingQRError, EqualityComparesValues) {
  EXPECT_NE(CompanionPairingQRError::identityUnavailable("a"), CompanionPairingQRError::identityUnavailable("b"));
  EXPECT_EQ(CompanionPairingQRError::identityUnavailable("a"), CompanionPairingQRError::identityUnavailable("a"));
  EXPECT_NE(CompanionPairingQRError::identityUnavailable("a"), CompanionPairingQRError::listenerFailed("a"));
  const auto date = base::dateFromSecondsSince2001(760000000);
  EXPECT_EQ(CompanionPairingQRError::rateLimited(date), CompanionPairingQRError::rateLimited(date));
  EXPECT_NE(CompanionPairingQRError::rateLimited(date),
            CompanionPairingQRError::rateLimited(date + std::chrono::seconds(1)));
  EXPECT_EQ(CompanionPairingQRError::of(Kind::starting), CompanionPairingQRError::of(Kind::starting));
}

// Bytes outside the set become % and two uppercase hex digits, one byte at a time: "ë" is C3 AB in
// UTF-8 and gives %C3%AB. The colon stays as it is, which keeps fingerprints and IPv6 hosts
// unchanged. The controls case passes its length, 3, because the NUL would otherwise end the
// string early.
TEST(PairingQRAllowedCharacters, PercentEncodingTable) {
  struct Case {
    const char* name;
    std::string value;
    std::string encoded;
  } cases[] = {
      {"letters and digits", "AZaz09", "AZaz09"},
      {"unreserved marks and colon", "-._~:", "-._~:"},
      {"fingerprint", "0A:1B:2C:3D:4E:5F:60:71:82:93", "0A:1B:2C:3D:4E:5F:60:71:82:93"},
      {"IPv6 host", "fd7a:115c:a1e0::ab", "fd7a:115c:a1e0::ab"},
      {"space", "Anna Mac", "Anna%20Mac"},
      {"reserved characters", "/?&=+%#@[]!$'()*,;", "%2F%3F%26%3D%2B%25%23%40%5B%5D%21%24%27%28%29%2A%2C%3B"},
      {"quotes and backslash", "\"\\`", "%22%5C%60"},
      {"controls", std::string("\n\t\0", 3), "%0A%09%00"},
      {"non-ASCII", "Zoë’s", "Zo%C3%AB%E2%80%99s"},
      {"DEL", "\x7f", "%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentEncoded(c.value, pairingQRAllowedCharacters()), c.encoded);
  }
  for (int byte = 0; byte < 256; ++byte) {
    // Where char is signed, bytes from 128 up turn negative here, so contains() has to cope with
    // negative values.
    const char c = static_cast<char>(byte);
    // isalnum gets the int, which lies within the 0 to 255 it accepts. The bound of 128 keeps out
    // letters that a locale might add.
    const bool unreserved = std::isalnum(byte) != 0 && byte < 128;
    const bool mark = c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    EXPECT_EQ(pairingQRAllowedCharacters().contains(c), unreserved || mark) << byte;
  }
}

}  // namespace
}  // namespace tandrel::app
