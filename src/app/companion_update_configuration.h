#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tandrel::app {

// The bundle information's entries for the updater, and the build variables
// that fill them.
inline constexpr std::string_view kUpdateFeedURLKey = "TandrelUpdateFeedURL";
inline constexpr std::string_view kUpdatePublicKeyKey = "TandrelUpdatePublicKey";
inline constexpr std::string_view kUpdateFeedURLBuildVariable = "TANDREL_UPDATE_FEED_URL";
inline constexpr std::string_view kUpdatePublicKeyBuildVariable = "TANDREL_UPDATE_PUBLIC_KEY";
// The updater's name in the texts the user reads.
inline constexpr std::string_view kUpdateFrameworkName = "Tandrel Updater";
// What the windows say where the bundle information names no feed: such a
// copy is updated by whatever installed it.
inline constexpr std::string_view kUpdatesFromInstallerText =
    "Updates come with the package or build that installed this copy.";
// The length of an Ed25519 public key.
inline constexpr std::size_t kUpdatePublicKeyLength = 32;

enum class CompanionUpdateConfigurationIssue : std::uint8_t {
  missingFeedURL,
  invalidFeedURL,
  missingPublicKey,
  invalidPublicKey,
};

// The case's name.
std::string_view rawValue(CompanionUpdateConfigurationIssue issue);
// What the user reads about it.
std::string issueText(CompanionUpdateConfigurationIssue issue);

// Whether the bundle information names a usable feed and key, and what is
// wrong otherwise.
struct CompanionUpdateConfiguration {
  std::optional<std::string> feedURL;    // the validated address
  std::optional<std::string> publicKey;  // the Base64 text as configured
  // At most one about the feed followed by at most one about the key.
  std::vector<CompanionUpdateConfigurationIssue> issues;

  // Reads both entries from an information dictionary (a JSON object); a
  // missing dictionary or entry counts as not configured.
  explicit CompanionUpdateConfiguration(const std::optional<base::Json>& information);
  CompanionUpdateConfiguration() : CompanionUpdateConfiguration(std::nullopt) {}

  // The value when it is a string that, trimmed of white space and line
  // breaks, is not empty and holds no unexpanded build variable ("$(").
  static std::optional<std::string> configuredString(const base::Json* value);
  // The address when it parses as a URL with the scheme https (in any case),
  // a host, and no user, password or fragment (not even a bare "#").
  static std::optional<std::string> validatedFeedURL(std::string_view text);

  bool isUsable() const;
  // Whether the bundle information names a feed, usable or not.
  bool hasFeedAddress() const;
  // "Updates ready. ..." or the issues' texts and " No update request is
  // made.".
  std::string statusText() const;
  // What the windows show: `statusText`, or kUpdatesFromInstallerText
  // without a feed address.
  std::string diagnosticText() const;

  bool operator==(const CompanionUpdateConfiguration&) const = default;
};

}  // namespace tandrel::app
