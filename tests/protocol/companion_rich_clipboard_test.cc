#include "protocol/companion_rich_clipboard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "payload_record_checks.h"
#include "python_canonical_checks.h"

namespace tandrel::protocol {
namespace {

using payload_checks::PayloadEdit;
using payload_checks::expectEdits;
using payload_checks::expectRoundTrip;
using payload_checks::payload;
using payload_checks::testRequestID;
using Kind = CompanionClipboardContentKind;
using ErrorKind = CompanionEnhancedProtocolError::Kind;

constexpr std::string_view kChangeIDText = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kOriginIDText = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
const std::string kPngSignature = "\x89PNG\r\n\x1a\n";

CompanionClipboardContent content(Kind kind, std::string type, std::string payloadBytes) {
  return {*base::Uuid::parse(kChangeIDText), *base::Uuid::parse(kOriginIDText), kind, std::move(type),
          base::toBytes(payloadBytes)};
}

// `prefix` followed by filler up to `size` bytes.
std::string sized(std::string prefix, std::size_t size, char filler = 'a') {
  prefix.resize(size, filler);
  return prefix;
}

std::string contentJson(std::string_view kind, std::string_view type, std::string_view base64) {
  return R"({"changeID":")" + std::string(kChangeIDText) + R"(","kind":")" + std::string(kind) +
         R"(","originID":")" + std::string(kOriginIDText) + R"(","payload":")" + std::string(base64) +
         R"(","uniformTypeIdentifier":")" + std::string(type) + R"("})";
}

TEST(CompanionRichClipboardCommand, RoundTripWithAndWithoutContent) {
  CompanionRichClipboardCommand set{testRequestID(), content(Kind::plainText, "public.utf8-plain-text", "hi/é")};
  expectRoundTrip(set, payload(R"({"content":)" + contentJson("plainText", "public.utf8-plain-text", "aGkvw6k=") +
                               R"(,"requestID":$ID})"));
  expectRoundTrip(CompanionRichClipboardCommand{testRequestID(), std::nullopt}, payload(R"({"requestID":$ID})"));
  auto fromNull = payload_checks::decodes<CompanionRichClipboardCommand>(payload(R"({"content":null,"requestID":$ID})"));
  ASSERT_TRUE(fromNull.hasValue());
  EXPECT_FALSE(fromNull->content.has_value());
}

TEST(CompanionRichClipboardCommand, KindsTravelAsCaseNames) {
  struct Case {
    Kind kind;
    const char* name;
  } cases[] = {{Kind::plainText, "plainText"}, {Kind::rtf, "rtf"}, {Kind::png, "png"}, {Kind::url, "url"}};
  ASSERT_EQ(std::size(cases), kAllCompanionClipboardContentKinds.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(kAllCompanionClipboardContentKinds[i], cases[i].kind);
    expectRoundTrip(content(cases[i].kind, "t", ""), contentJson(cases[i].name, "t", ""));
  }
}

TEST(CompanionRichClipboardCommand, StrictContentFields) {
  const PayloadEdit edits[] = {
      {"kind unknown", "/content/kind", base::Json("html"), false},
      {"kind capitalised", "/content/kind", base::Json("PlainText"), false},
      {"kind null", "/content/kind", base::Json(nullptr), false},
      {"payload not Base64", "/content/payload", base::Json("a b"), false},
      {"payload unpadded", "/content/payload", base::Json("aGk"), false},
      {"payload missing", "/content/payload", std::nullopt, false},
      {"type missing", "/content/uniformTypeIdentifier", std::nullopt, false},
      {"change ID not a UUID", "/content/changeID", base::Json("change"), false},
      {"origin ID missing", "/content/originID", std::nullopt, false},
      {"content not an object", "/content", base::Json("hi"), false},
      {"request ID missing", "/requestID", std::nullopt, false},
      {"unknown key", "/content/html", base::Json("<b>"), true},
  };
  expectEdits<CompanionRichClipboardCommand>(
      payload(R"({"content":)" + contentJson("plainText", "public.plain-text", "aGk=") + R"(,"requestID":$ID})"),
      edits);
}

TEST(CompanionClipboardContentKind, AllowedTypeIdentifiers) {
  using List = std::vector<std::string_view>;
  auto allowed = [](Kind kind) {
    auto span = allowedTypeIdentifiers(kind);
    return List(span.begin(), span.end());
  };
  EXPECT_EQ(allowed(Kind::plainText), (List{"public.utf8-plain-text", "public.plain-text"}));
  EXPECT_EQ(allowed(Kind::rtf), (List{"public.rtf"}));
  EXPECT_EQ(allowed(Kind::png), (List{"public.png"}));
  EXPECT_EQ(allowed(Kind::url), (List{"public.url"}));
}

TEST(CompanionEnhancedProtocolError, Descriptions) {
  EXPECT_EQ(CompanionEnhancedProtocolError::clipboardPayloadTooLarge().errorDescription(),
            "The clipboard content exceeds the allowed limit.");
  EXPECT_EQ(CompanionEnhancedProtocolError::invalidClipboardPayload().errorDescription(),
            "The clipboard content is invalid.");
  EXPECT_EQ(CompanionEnhancedProtocolError::invalidClipboardType().errorDescription(),
            "The clipboard type does not match its content.");
}

struct ValidationCase {
  const char* name;
  Kind kind;
  std::string type;
  std::string payload;
  std::optional<ErrorKind> error;  // none: accepted
};

void expectValidation(const std::vector<ValidationCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = content(c.kind, c.type, c.payload).validate();
    if (c.error) {
      ASSERT_FALSE(result.hasValue());
      EXPECT_EQ(result.error().kind, *c.error);
    } else {
      EXPECT_TRUE(result.hasValue()) << result.error().errorDescription();
    }
  }
}

constexpr auto tooLarge = ErrorKind::clipboardPayloadTooLarge;
constexpr auto badType = ErrorKind::invalidClipboardType;
constexpr auto invalid = ErrorKind::invalidClipboardPayload;

TEST(CompanionClipboardContentValidate, SizeLimitsComeFirst) {
  const std::string rtf = "{\\rtf1\\ansi ";
  const std::string url = "https://example.com/";
  expectValidation({
      {"text at 1 MiB", Kind::plainText, "public.utf8-plain-text", sized("", 1'048'576), std::nullopt},
      {"text over 1 MiB", Kind::plainText, "public.utf8-plain-text", sized("", 1'048'577), tooLarge},
      {"text over 1 MiB with a wrong type", Kind::plainText, "public.png", sized("", 1'048'577), tooLarge},
      {"text over 1 MiB and not UTF-8", Kind::plainText, "public.plain-text", sized("\xff", 1'048'577), tooLarge},
      {"RTF at 4 MiB", Kind::rtf, "public.rtf", sized(rtf, 4'194'304), std::nullopt},
      {"RTF over 4 MiB", Kind::rtf, "public.rtf", sized(rtf, 4'194'305), tooLarge},
      {"PNG at 10 MiB", Kind::png, "public.png", sized(kPngSignature, 10'485'760, '\0'), std::nullopt},
      {"PNG over 10 MiB", Kind::png, "public.png", sized(kPngSignature, 10'485'761, '\0'), tooLarge},
      {"URL at 1 MiB", Kind::url, "public.url", sized(url, 1'048'576), std::nullopt},
      {"URL over 1 MiB", Kind::url, "public.url", sized(url, 1'048'577), tooLarge},
      {"text limit is not the PNG limit", Kind::plainText, "public.plain-text", sized("", 10'485'760), tooLarge},
  });
}

TEST(CompanionClipboardContentValidate, TypeIdentifiersAreExact) {
  expectValidation({
      {"utf8 plain text", Kind::plainText, "public.utf8-plain-text", "hi", std::nullopt},
      {"plain text", Kind::plainText, "public.plain-text", "hi", std::nullopt},
      {"plain text as public.text", Kind::plainText, "public.text", "hi", badType},
      {"plain text as URL type", Kind::plainText, "public.url", "hi", badType},
      {"plain text type in capitals", Kind::plainText, "PUBLIC.UTF8-PLAIN-TEXT", "hi", badType},
      {"plain text type with a space", Kind::plainText, "public.plain-text ", "hi", badType},
      {"empty type", Kind::plainText, "", "hi", badType},
      {"PNG type in capitals", Kind::png, "PUBLIC.PNG", kPngSignature, badType},
      {"PNG type partly capitalised", Kind::png, "public.PNG", kPngSignature, badType},
      {"PNG as JPEG type", Kind::png, "public.jpeg", kPngSignature, badType},
      {"RTF as RTFD", Kind::rtf, "public.rtfd", "{\\rtf1}", badType},
      {"URL as file URL", Kind::url, "public.file-url", "https://example.com", badType},
      {"wrong type wins over bad form", Kind::rtf, "public.text", "not rtf", badType},
  });
}

TEST(CompanionClipboardContentValidate, PlainTextMustBeUtf8) {
  expectValidation({
      {"empty", Kind::plainText, "public.plain-text", "", std::nullopt},
      {"non-ASCII", Kind::plainText, "public.plain-text", "Grüße 😀", std::nullopt},
      {"embedded NUL", Kind::plainText, "public.plain-text", std::string("a\0b", 3), std::nullopt},
      {"stray byte", Kind::plainText, "public.plain-text", "a\xff", invalid},
      {"truncated sequence", Kind::plainText, "public.plain-text", "\xe2\x82", invalid},
      {"overlong slash", Kind::plainText, "public.plain-text", "\xc0\xaf", invalid},
      {"surrogate", Kind::plainText, "public.plain-text", "\xed\xa0\x80", invalid},
      {"Latin-1", Kind::plainText, "public.plain-text", "caf\xe9", invalid},
  });
}

TEST(CompanionClipboardContentValidate, RtfMarkerInAsciiPrefix) {
  expectValidation({
      {"document", Kind::rtf, "public.rtf", "{\\rtf1\\ansi\\deff0 Hello}", std::nullopt},
      {"marker alone", Kind::rtf, "public.rtf", "{\\rtf", std::nullopt},
      {"marker truncated", Kind::rtf, "public.rtf", "{\\rt", invalid},
      {"empty", Kind::rtf, "public.rtf", "", invalid},
      {"marker in capitals", Kind::rtf, "public.rtf", "{\\RTF1\\ansi}", invalid},
      {"leading space", Kind::rtf, "public.rtf", " {\\rtf1}", invalid},
      {"non-ASCII at byte 15", Kind::rtf, "public.rtf", sized("{\\rtf1", 15) + "\xc3\xa9 rest", invalid},
      {"non-ASCII at byte 16 is not looked at", Kind::rtf, "public.rtf", sized("{\\rtf1", 16) + "\xff", std::nullopt},
      {"non-ASCII in a short payload", Kind::rtf, "public.rtf", "{\\rtf\x80", invalid},
      {"rest not parsed", Kind::rtf, "public.rtf", "{\\rtf garbage \x01\x02", std::nullopt},
  });
}

TEST(CompanionClipboardContentValidate, PngSignatureOnly) {
  std::string wrong = kPngSignature;
  wrong[7] = '\x0b';
  expectValidation({
      {"signature alone", Kind::png, "public.png", kPngSignature, std::nullopt},
      {"signature and junk (never decoded)", Kind::png, "public.png", kPngSignature + "IHDR\xff\xff", std::nullopt},
      {"first 7 bytes", Kind::png, "public.png", kPngSignature.substr(0, 7), invalid},
      {"empty", Kind::png, "public.png", "", invalid},
      {"last byte wrong", Kind::png, "public.png", wrong, invalid},
      {"JPEG", Kind::png, "public.png", "\xff\xd8\xff\xe0\x00\x10JFIF", invalid},
      {"signature after a byte", Kind::png, "public.png", std::string(1, '\0') + kPngSignature, invalid},
  });
}

TEST(CompanionClipboardContentValidate, UrlRules) {
  auto url = [](const char* name, std::string text, std::optional<ErrorKind> error) {
    return ValidationCase{name, Kind::url, "public.url", std::move(text), error};
  };
  expectValidation({
      url("https with host", "https://example.com/a/b?q=1#frag", std::nullopt),
      url("http with port", "http://example.com:8080/", std::nullopt),
      url("IPv6 host", "https://[::1]:8443/", std::nullopt),
      url("mailto without host", "mailto:someone@example.com", std::nullopt),
      url("scheme in capitals", "HTTP://EXAMPLE.COM", std::nullopt),
      url("mixed case mailto", "MailTo:someone@example.com", std::nullopt),
      url("percent escapes", "https://example.com/%E2%82%AC", std::nullopt),
      url("ftp", "ftp://example.com/file", invalid),
      url("file", "file:///etc/passwd", invalid),
      url("javascript", "javascript:alert(1)", invalid),
      url("user and password", "https://user:pass@example.com/", invalid),
      url("user only", "https://user@example.com/", invalid),
      url("password only", "https://:pass@example.com/", invalid),
      url("empty user information", "https://@example.com/", invalid),
      url("mailto with user information", "mailto://user:pass@example.com", invalid),
      url("no authority", "https:path", invalid),
      url("bare host", "example.com", invalid),
      url("host and port without scheme", "//example.com:80/", invalid),
      url("empty", "", invalid),
      url("not trimmed", " https://example.com", invalid),
      url("trailing newline", "https://example.com\n", invalid),
      url("space inside", "https://exa mple.com", invalid),
      url("embedded NUL", std::string("https://example.com\0", 20), invalid),
      url("bad percent escape", "https://example.com/%zz", invalid),
      url("not UTF-8", "https://example.com/\xff", invalid),
  });
}

TEST(CompanionRichClipboardCommand, EncodingMatchesPythonCanonicalJson) {
  TANDREL_REQUIRE_TOOL(tandrel::testing::kSystemPython);
  payload_checks::expectPythonCanonical(
      CompanionRichClipboardCommand{testRequestID(), content(Kind::url, "public.url", "https://example.com/a?b=c")},
      CompanionRichClipboardCommand{testRequestID(), content(Kind::png, "public.png", kPngSignature)},
      CompanionRichClipboardCommand{testRequestID(), std::nullopt});
}

}  // namespace
}  // namespace tandrel::protocol
