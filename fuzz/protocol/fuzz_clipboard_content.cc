// Clipboard content and its validation. Input lines: the kind's wire name,
// the uniform type identifier, a count of copies of the payload's last byte
// to append (to reach the size limits), then the payload to the end.
//
// The result is checked against rules written here from the wire contract,
// not taken from the code under test: the size limits and identifier table,
// UTF-8 as nlohmann::json's own validator judges it, the RTF and PNG
// signatures (bytes after them never matter), and for accepted URLs the
// scheme and the absence of user information. Every content also travels
// through a richClipboardSet message and must read back equal.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/uuid.h"
#include "message_checks.h"
#include "protocol/companion_rich_clipboard.h"
#include "protocol/companion_secure_message.h"

namespace {

using tandrel::fuzz::check;
using tandrel::protocol::CompanionClipboardContent;
using tandrel::protocol::CompanionEnhancedProtocolError;
using ContentKind = tandrel::protocol::CompanionClipboardContentKind;
using ErrorKind = CompanionEnhancedProtocolError::Kind;

constexpr std::size_t kLargestPayload = 10'485'760 + 1;
// Content up to this size also makes the trip through a message.
constexpr std::size_t kRoundTripPayloadLimit = 65'536;

struct Rule {
  ContentKind kind;
  std::string_view name;
  std::size_t limit;
  std::array<std::string_view, 2> identifiers;  // empty entries unused
};

constexpr std::array<Rule, 4> kRules{{
    {ContentKind::plainText, "plainText", 1'048'576, {"public.utf8-plain-text", "public.plain-text"}},
    {ContentKind::rtf, "rtf", 4'194'304, {"public.rtf", ""}},
    {ContentKind::png, "png", 10'485'760, {"public.png", ""}},
    {ContentKind::url, "url", 1'048'576, {"public.url", ""}},
}};

std::string_view nextLine(std::string_view& input) {
  auto end = input.find('\n');
  std::string_view line = input.substr(0, end);
  input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  return line;
}

bool isUtf8ByJsonLibrary(std::string_view text) {
  try {
    (void)nlohmann::json(std::string(text)).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// What an accepted URL must look like: an http, https or mailto scheme, an
// authority for http and https, and no "@" (user information) in it.
void checkAcceptedUrl(std::string_view text) {
  check(isUtf8ByJsonLibrary(text));
  auto colon = text.find(':');
  check(colon != std::string_view::npos);
  std::string scheme = lower(text.substr(0, colon));
  check(scheme == "http" || scheme == "https" || scheme == "mailto");
  std::string_view rest = text.substr(colon + 1);
  bool hasAuthority = rest.starts_with("//");
  check(hasAuthority || scheme == "mailto");
  if (hasAuthority) {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    check(authority.find('@') == std::string_view::npos);
  }
}

void checkForm(const Rule& rule, const CompanionClipboardContent& content, bool accepted) {
  std::string_view text(reinterpret_cast<const char*>(content.payload.data()), content.payload.size());
  switch (rule.kind) {
    case ContentKind::plainText:
      check(accepted == isUtf8ByJsonLibrary(text));
      break;
    case ContentKind::rtf: {
      auto prefix = text.substr(0, 16);
      bool ascii =
          std::all_of(prefix.begin(), prefix.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      check(accepted == (ascii && prefix.starts_with("{\\rtf")));
      break;
    }
    case ContentKind::png: {
      constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
      check(accepted == text.starts_with(signature));
      break;
    }
    case ContentKind::url:
      if (accepted) checkAcceptedUrl(text);
      break;
  }
}

// Only a prefix is looked at for RTF (16 bytes) and PNG (8 bytes).
void checkTailIgnored(const Rule& rule, CompanionClipboardContent content, bool accepted) {
  std::size_t looked = rule.kind == ContentKind::rtf ? 16 : rule.kind == ContentKind::png ? 8 : 0;
  if (looked == 0 || content.payload.size() <= looked) return;
  content.payload[looked] ^= 0xFF;
  content.payload.back() ^= 0x5A;
  check(content.validate().hasValue() == accepted);
}

void checkMessageTrip(const CompanionClipboardContent& content) {
  if (content.payload.size() > kRoundTripPayloadLimit) return;
  using tandrel::protocol::CompanionSecureMessage;
  auto message = CompanionSecureMessage::make<tandrel::protocol::CompanionSecureMessageKind::richClipboardSet>(
      {tandrel::protocol::CompanionRequestID{}, content});
  // Identifiers that are not UTF-8 cannot be written; a device cannot send them either.
  if (!message.encode()) return;
  tandrel::fuzz::checkRoundTrip(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view kindName = nextLine(input);
  const Rule* rule = nullptr;
  for (const auto& candidate : kRules) {
    if (candidate.name == kindName) rule = &candidate;
  }
  if (!rule) return 0;

  CompanionClipboardContent content;
  content.changeID = *tandrel::base::Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3340");
  content.originID = *tandrel::base::Uuid::parse("3F2504E0-4F89-11D3-9A0C-0305E82C3341");
  content.kind = rule->kind;
  content.uniformTypeIdentifier = std::string(nextLine(input));
  std::string_view growth = nextLine(input);
  content.payload.assign(input.begin(), input.end());
  std::uint64_t copies = 0;
  for (char c : growth.substr(0, 9)) {
    if (c >= '0' && c <= '9') copies = copies * 10 + static_cast<std::uint64_t>(c - '0');
  }
  copies = std::min<std::uint64_t>(copies, kLargestPayload - std::min(kLargestPayload, content.payload.size()));
  std::uint8_t filler = content.payload.empty() ? 'a' : content.payload.back();
  content.payload.insert(content.payload.end(), copies, filler);

  auto result = content.validate();
  // The description is what the device reads in the acknowledgement.
  if (!result) check(!result.error().errorDescription().empty());
  bool tooLarge = content.payload.size() > rule->limit;
  bool allowedType = std::find(rule->identifiers.begin(), rule->identifiers.end(), content.uniformTypeIdentifier) !=
                         rule->identifiers.end() &&
                     !content.uniformTypeIdentifier.empty();
  if (tooLarge) {
    check(!result && result.error().kind == ErrorKind::clipboardPayloadTooLarge);
  } else if (!allowedType) {
    check(!result && result.error().kind == ErrorKind::invalidClipboardType);
  } else {
    check(result.hasValue() || result.error().kind == ErrorKind::invalidClipboardPayload);
    checkForm(*rule, content, result.hasValue());
    checkTailIgnored(*rule, content, result.hasValue());
  }
  checkMessageTrip(content);
  return 0;
}
