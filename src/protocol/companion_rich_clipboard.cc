/*
 * Decides whether clipboard content is acceptable and maps it to and from JSON. Everything turns
 * on the content kind, which selects a size limit, a list of type identifiers and a test of the
 * payload bytes. validate applies these three in turn and reports the first that fails. The JSON
 * tables only move fields and do not call validate, so content that has just been read still has
 * to be checked.
 */
#include "protocol/companion_rich_clipboard.h"

#include <algorithm>
#include <cstddef>

#include "base/json_record_fields.h"
#include "base/utf8.h"
#include "protocol/url_parts.h"

namespace tandrel::protocol {
namespace {

using Error = CompanionEnhancedProtocolError;

// Plain text is the one kind with two accepted identifiers; the lists are returned as spans, which
// stay valid because the arrays are constants with static lifetime.
constexpr std::array<std::string_view, 2> kPlainTextTypes = {"public.utf8-plain-text", "public.plain-text"};
constexpr std::array<std::string_view, 1> kRtfTypes = {"public.rtf"};
constexpr std::array<std::string_view, 1> kPngTypes = {"public.png"};
constexpr std::array<std::string_view, 1> kUrlTypes = {"public.url"};

constexpr std::string_view kRtfMarker = "{\\rtf";
constexpr std::size_t kRtfPrefixLength = 16;
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};


bool isRtf(std::string_view payload) {
  // substr stops at the end of a shorter payload, so a brief document such as "{\rtf1}" is judged
  // on its 7 bytes. In a longer one, bytes after the first 16 are not looked at.
  auto prefix = payload.substr(0, kRtfPrefixLength);
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // the comparison.
  bool ascii = std::all_of(prefix.begin(), prefix.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii && prefix.starts_with(kRtfMarker);
}

bool isPng(base::ByteView payload) {
  // The size test must come first, since std::equal reads eight bytes from the payload whatever
  // its length.
  return payload.size() >= kPngSignature.size() &&
         std::equal(kPngSignature.begin(), kPngSignature.end(), payload.begin());
}

// An RFC 3986 reference with an http, https or mailto scheme, no user
// information, and an authority host unless it is mailto.
bool isAcceptableUrl(std::string_view text) {
  auto parts = parseUrlParts(text);
  if (!parts) return false;
  const std::string& scheme = parts->scheme;
  // The comparison is exact, so it depends on the form in which parseUrlParts returns the scheme.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
  if (parts->hasUserInfo) return false;
  return scheme == "mailto" || parts->host.has_value();
}

}  // namespace

// The limits are 1 MiB for text and URLs, 4 MiB for RTF and 10 MiB for PNG, counted on the payload
// bytes themselves.
std::size_t payloadLimit(CompanionClipboardContentKind kind) {
  switch (kind) {
    case CompanionClipboardContentKind::plainText:
      return 1'048'576;
    case CompanionClipboardContentKind::rtf:
      return 4'194'304;
    case CompanionClipboardContentKind::png:
      return 10'485'760;
    case CompanionClipboardContentKind::url:
      return 1'048'576;
  }
  // Reached only with a value outside the enum; a limit of 0 then refuses any payload that is not
  // empty.
  return 0;
}

std::span<const std::string_view> allowedTypeIdentifiers(CompanionClipboardContentKind kind) {
  switch (kind) {
    case CompanionClipboardContentKind::plainText:
      return kPlainTextTypes;
    case CompanionClipboardContentKind::rtf:
      return kRtfTypes;
    case CompanionClipboardContentKind::png:
      return kPngTypes;
    case CompanionClipboardContentKind::url:
      return kUrlTypes;
  }
  return {};
}

std::string CompanionEnhancedProtocolError::errorDescription() const {
  switch (kind) {
    case Kind::clipboardPayloadTooLarge:
      return "The clipboard content exceeds the allowed limit.";
    case Kind::invalidClipboardPayload:
      return "The clipboard content is invalid.";
    case Kind::invalidClipboardType:
      return "The clipboard type does not match its content.";
  }
  return {};
}

base::Expected<void, CompanionEnhancedProtocolError> CompanionClipboardContent::validate() const {
  // A payload of exactly the limit passes. Checking size first also bounds the work of the UTF-8
  // and URL checks below.
  if (payload.size() > payloadLimit(kind)) return base::unexpected(Error::clipboardPayloadTooLarge());

  auto allowed = allowedTypeIdentifiers(kind);
  if (std::find(allowed.begin(), allowed.end(), uniformTypeIdentifier) == allowed.end()) {
    return base::unexpected(Error::invalidClipboardType());
  }

  auto text = base::asText(payload);
  // Starts as false so that a kind without a case is refused. An empty payload fails for RTF and
  // PNG, which need their opening bytes.
  bool wellFormed = false;
  switch (kind) {
    case CompanionClipboardContentKind::plainText:
      wellFormed = base::isValidUtf8(text);
      break;
    case CompanionClipboardContentKind::rtf:
      wellFormed = isRtf(text);
      break;
    case CompanionClipboardContentKind::png:
      wellFormed = isPng(payload);
      break;
    case CompanionClipboardContentKind::url:
      wellFormed = isAcceptableUrl(text);
      break;
  }
  if (!wellFormed) return base::unexpected(Error::invalidClipboardPayload());
  return {};
}

}  // namespace tandrel::protocol

namespace tandrel::base {

using namespace record_fields;

using Content = protocol::CompanionClipboardContent;
constexpr auto kContent = recordFields<Content>(
    "a clipboard content object", required("changeID", &Content::changeID),
    required("originID", &Content::originID), required("kind", &Content::kind),
    required("uniformTypeIdentifier", &Content::uniformTypeIdentifier), required("payload", &Content::payload));

using Command = protocol::CompanionRichClipboardCommand;
// content may be absent, so code that needs it must test the optional first.
constexpr auto kCommand =
    recordFields<Command>("a rich clipboard command object", required("requestID", &Command::requestID),
                          optional("content", &Command::content));

TANDREL_JSON_RECORD_CODEC(Content, kContent)
TANDREL_JSON_RECORD_CODEC(Command, kCommand)

}  // namespace tandrel::base
