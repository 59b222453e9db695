/*
 * Reads the update feed address and public key from the bundle information and records what is
 * wrong with them. Construction does all the checking and fills either a value or an issue for
 * each setting; the other methods only read that result. The status texts are assembled from the
 * recorded issues.
 */
#include "app/companion_update_configuration.h"

#include <algorithm>

#include "base/base64.h"
#include "base/whitespace.h"
#include "protocol/url_parts.h"

namespace tandrel::app {
namespace {

// Gives a pointer into `information`, so it must not outlive it; null stands for missing
// information, a non-object or an absent key.
const base::Json* entry(const std::optional<base::Json>& information, std::string_view key) {
  if (!information || !information->is_object()) return nullptr;
  auto found = information->find(key);
  return found == information->end() ? nullptr : &*found;
}

}  // namespace

std::string_view rawValue(CompanionUpdateConfigurationIssue issue) {
  switch (issue) {
    case CompanionUpdateConfigurationIssue::missingFeedURL:
      return "missingFeedURL";
    case CompanionUpdateConfigurationIssue::invalidFeedURL:
      return "invalidFeedURL";
    case CompanionUpdateConfigurationIssue::missingPublicKey:
      return "missingPublicKey";
    case CompanionUpdateConfigurationIssue::invalidPublicKey:
      return "invalidPublicKey";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return {};
}

std::string issueText(CompanionUpdateConfigurationIssue issue) {
  switch (issue) {
    case CompanionUpdateConfigurationIssue::missingFeedURL:
      return "Configure an HTTPS feed with " + std::string(kUpdateFeedURLBuildVariable) + ".";
    case CompanionUpdateConfigurationIssue::invalidFeedURL:
      return "The " + std::string(kUpdateFrameworkName) +
             " feed must be a valid HTTPS URL without credentials or a fragment.";
    case CompanionUpdateConfigurationIssue::missingPublicKey:
      return "Configure the EdDSA public key with " + std::string(kUpdatePublicKeyBuildVariable) + ".";
    case CompanionUpdateConfigurationIssue::invalidPublicKey:
      return "The " + std::string(kUpdateFrameworkName) +
             " public key must be a 32-byte EdDSA value encoded in Base64.";
  }
  return {};
}

// The two settings are checked independently, so both problems can be reported at once, the feed's
// first. Each adds at most one issue.
CompanionUpdateConfiguration::CompanionUpdateConfiguration(const std::optional<base::Json>& information) {
  auto feed = configuredString(entry(information, kUpdateFeedURLKey));
  if (!feed) {
    issues.push_back(CompanionUpdateConfigurationIssue::missingFeedURL);
  } else if (auto url = validatedFeedURL(*feed)) {
    feedURL = std::move(url);
  } else {
    issues.push_back(CompanionUpdateConfigurationIssue::invalidFeedURL);
  }

  auto key = configuredString(entry(information, kUpdatePublicKeyKey));
  if (!key) {
    issues.push_back(CompanionUpdateConfigurationIssue::missingPublicKey);
  } else if (auto decoded = base::base64Decode(*key); decoded && decoded->size() == kUpdatePublicKeyLength) {
    // Decoding serves only to check the length; the key is kept in its Base64 form.
    publicKey = std::move(key);
  } else {
    issues.push_back(CompanionUpdateConfigurationIssue::invalidPublicKey);
  }
}

std::optional<std::string> CompanionUpdateConfiguration::configuredString(const base::Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string text = base::trimmedWhitespaceAndNewlines(value->get_ref<const std::string&>());
  // "$(" marks a build variable that was never expanded. A value such as "$(FEED)" therefore
  // counts as missing, not as invalid, and so does one made only of whitespace.
  if (text.empty() || text.find("$(") != std::string::npos) return std::nullopt;
  return text;
}

std::optional<std::string> CompanionUpdateConfiguration::validatedFeedURL(std::string_view text) {
  auto parts = protocol::parseUrlParts(text);
  if (!parts || parts->scheme != "https") return std::nullopt;
  // A URL can parse and still have no host, so an absent host and an empty one are both refused.
  if (!parts->host || parts->host->empty()) return std::nullopt;
  if (parts->hasUserInfo || parts->hasFragment) return std::nullopt;
  return std::string(text);
}

bool CompanionUpdateConfiguration::isUsable() const { return issues.empty() && feedURL && publicKey; }

bool CompanionUpdateConfiguration::hasFeedAddress() const {
  // An invalid address still counts as a feed, because only the missing issue is looked for.
  return std::find(issues.begin(), issues.end(), CompanionUpdateConfigurationIssue::missingFeedURL) == issues.end();
}

std::string CompanionUpdateConfiguration::statusText() const {
  if (issues.empty()) return "Updates ready. Checks daily and installs only after confirmation.";
  std::string text;
  // With both settings missing, the two sentences appear in the order they were recorded,
  // separated by a space, followed by the closing remark.
  for (auto issue : issues) {
    if (!text.empty()) text += ' ';
    text += issueText(issue);
  }
  return text + " No update request is made.";
}

std::string CompanionUpdateConfiguration::diagnosticText() const {
  // Without a feed the installer text replaces the whole list, so a key problem is not mentioned
  // either.
  return hasFeedAddress() ? statusText() : std::string(kUpdatesFromInstallerText);
}

}  // namespace tandrel::app
