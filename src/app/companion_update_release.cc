/*
 * Turns a signed update feed into at most one release to offer. verifiedNewestRelease() checks the
 * signature over the raw bytes, hands those same bytes to the parser, and compares each release
 * with the running version and with the best found so far. The parser accepts a feed as a whole or
 * refuses it. It validates versions with the same versionParts() that the comparison uses, so a
 * release it returns has a comparable version.
 */
#include "app/companion_update_release.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstring>

#include "base/bytes.h"

namespace tandrel::app {
namespace {

base::Unexpected<CompanionUpdateFeedError> feedError(std::string message) {
  return base::unexpected(CompanionUpdateFeedError{std::move(message)});
}

// Splits at the dots and drops trailing zero parts, so "1.2.0" and "1.2" both give {1, 2} while
// "0.0" keeps one zero. An empty part, as in "1..2" or "1.", refuses the whole text.
std::optional<std::vector<std::uint32_t>> versionParts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // Nine digits reach 999999999 at most, which fits 32 bits.
    if (part.empty() || part.size() > 9) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, code] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is no digit, so "4b" is caught by the end
    // check.
    if (code != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  while (parts.size() > 1 && parts.back() == 0) parts.pop_back();
  return parts;
}

std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (code != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> compareUpdateVersions(std::string_view a, std::string_view b) {
  const auto left = versionParts(a);
  const auto right = versionParts(b);
  if (!left || !right) return std::nullopt;
  if (*left == *right) return 0;
  // Vectors compare part by part as numbers: {1, 9} is below {1, 10}, and {1, 2} is below {1, 2,
  // 1}.
  return *left < *right ? -1 : 1;
}

base::Expected<std::vector<CompanionUpdateRelease>, CompanionUpdateFeedError> parseCompanionAppcast(
    std::string_view xml) {
  pugi::xml_document document;
  // No entity expansion beyond the predefined ones, no DOCTYPE processing.
  const auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!parsed) return feedError(std::string("The update feed is not valid XML: ") + parsed.description());
  const auto channel = document.child("rss").child("channel");
  if (!channel) return feedError("The update feed has no channel.");
  std::vector<CompanionUpdateRelease> releases;
  for (const auto item : channel.children("item")) {
    CompanionUpdateRelease release;
    release.version = item.child_value("version");
    release.notes = item.child_value("description");
    const auto enclosure = item.child("enclosure");
    release.archiveURL = enclosure.attribute("url").value();
    const auto length = decimal(enclosure.attribute("length").value());
    base::Bytes digest;
    const std::string_view digestHex = enclosure.attribute("sha256").value();
    // In pugixml a missing child or attribute reads as empty text, so an item without a version or
    // enclosure fails here like a malformed one. The digest size has to be settled before the copy
    // below, which relies on it.
    if (!versionParts(release.version) || release.archiveURL.rfind("https://", 0) != 0 || !length ||
        *length == 0 || digestHex.size() != 64 || !base::fromHex(digestHex, digest) || digest.size() != 32) {
      return feedError("The update feed has a malformed item.");
    }
    release.length = *length;
    std::memcpy(release.sha256.data(), digest.data(), digest.size());
    releases.push_back(std::move(release));
  }
  return releases;
}

base::Expected<std::optional<CompanionUpdateRelease>, CompanionUpdateFeedError> verifiedNewestRelease(
    base::ByteView feed, base::ByteView signature, base::ByteView publicKey, std::string_view currentVersion,
    CompanionAppcastParser parse) {
  if (!base::crypto::ed25519Verify(publicKey, feed, signature)) {
    return feedError("The update feed’s signature is not valid.");
  }
  auto releases = parse(base::asText(feed));
  if (!releases) return base::unexpected(std::move(releases).error());
  std::optional<CompanionUpdateRelease> newest;
  for (auto& release : *releases) {
    const auto aboveCurrent = compareUpdateVersions(release.version, currentVersion);
    if (!aboveCurrent || *aboveCurrent <= 0) continue;
    // A tie keeps the earlier item. With 1.4 running and 1.5, 1.10 and 1.5.0 in the feed, 1.5 is
    // taken, 1.10 replaces it, and 1.5.0 is passed over.
    if (newest && compareUpdateVersions(release.version, newest->version).value_or(0) <= 0) continue;
    newest = std::move(release);
  }
  return newest;
}

}  // namespace tandrel::app
