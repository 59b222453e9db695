#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/expected.h"

namespace tandrel::app {

// One release named by the signed feed.
struct CompanionUpdateRelease {
  std::string version;     // dotted decimal, e.g. "1.4.2"
  std::string archiveURL;  // an HTTPS address of an uncompressed ustar archive
  std::uint64_t length = 0;
  base::crypto::Digest32 sha256{};
  std::string notes;  // plain text, shown as such
  bool operator==(const CompanionUpdateRelease&) const = default;
};

struct CompanionUpdateFeedError {
  std::string message;
  bool operator==(const CompanionUpdateFeedError&) const = default;
};

// Compares dotted decimal versions ("1.10" > "1.9"; "1.2" == "1.2.0").
// Nothing when either is not of that form.
std::optional<int> compareUpdateVersions(std::string_view a, std::string_view b);

// The items of an appcast; any malformed item refuses the whole feed.
using CompanionAppcastParser =
    base::Expected<std::vector<CompanionUpdateRelease>, CompanionUpdateFeedError> (*)(std::string_view xml);
base::Expected<std::vector<CompanionUpdateRelease>, CompanionUpdateFeedError> parseCompanionAppcast(
    std::string_view xml);

// Checks the detached Ed25519 signature over the exact feed bytes before
// the parser sees any of them, then picks the newest release above
// `currentVersion`; nothing when there is none (a replayed old feed).
base::Expected<std::optional<CompanionUpdateRelease>, CompanionUpdateFeedError> verifiedNewestRelease(
    base::ByteView feed, base::ByteView signature, base::ByteView publicKey, std::string_view currentVersion,
    CompanionAppcastParser parse = &parseCompanionAppcast);

}  // namespace tandrel::app
