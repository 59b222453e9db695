#include "app/companion_update_configuration.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/whitespace.h"

namespace tandrel::app {
namespace {

using Issue = CompanionUpdateConfigurationIssue;

constexpr std::string_view kFeed = "https://updates.example.org/tandrel/feed.xml";

std::string keyOfLength(std::size_t length, std::uint8_t fill = 0x5a) {
  return base::base64Encode(base::Bytes(length, fill));
}

base::Json information(base::Json feed, base::Json key) {
  base::Json dictionary = base::Json::object();
  if (!feed.is_null()) dictionary[std::string(kUpdateFeedURLKey)] = std::move(feed);
  if (!key.is_null()) dictionary[std::string(kUpdatePublicKeyKey)] = std::move(key);
  return dictionary;
}

TEST(CompanionUpdateConfigurationTest, FeedAddresses) {
  struct Case {
    const char* feed;
    bool accepted;
  };
  const Case cases[] = {
      {"https://updates.example.org/tandrel/feed.xml", true},
      {"HTTPS://updates.example.org/feed.xml", true},
      {"https://[fd7a:115c:a1e0::1]:8443/feed.xml", true},
      {"http://updates.example.org/feed.xml", false},
      {"ftp://updates.example.org/feed.xml", false},
      {"https://user@updates.example.org/feed.xml", false},
      {"https://user:secret@updates.example.org/feed.xml", false},
      {"https://:secret@updates.example.org/feed.xml", false},
      {"https://updates.example.org/feed.xml#latest", false},
      {"https://updates.example.org/feed.xml#", false},
      {"https:///feed.xml", false},
      {"https:/feed.xml", false},
      {"updates.example.org/feed.xml", false},
      {"https://updates.example.org/a feed.xml", false},
      {"https://updates.example.org/\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feed);
    CompanionUpdateConfiguration configuration(information(c.feed, keyOfLength(32)));
    if (c.accepted) {
      EXPECT_EQ(configuration.feedURL, std::string(c.feed));
      EXPECT_TRUE(configuration.issues.empty());
      EXPECT_TRUE(configuration.isUsable());
    } else {
      EXPECT_EQ(configuration.feedURL, std::nullopt);
      EXPECT_EQ(configuration.issues, std::vector<Issue>{Issue::invalidFeedURL});
      EXPECT_FALSE(configuration.isUsable());
    }
  }
}

TEST(CompanionUpdateConfigurationTest, PublicKeys) {
  std::string padded = keyOfLength(32);
  ASSERT_EQ(padded.size(), 44U);
  ASSERT_EQ(padded.back(), '=');
  std::string slashes = keyOfLength(32, 0xff);  // "////...8="
  std::string urlSafe = slashes;
  for (char& c : urlSafe) c = c == '/' ? '_' : c;
  struct Case {
    std::string description;
    std::string key;
    bool accepted;
  };
  const Case cases[] = {
      {"32 bytes", padded, true},
      {"32 bytes with / and +", slashes, true},
      {"31 bytes", keyOfLength(31), false},
      {"33 bytes", keyOfLength(33), false},
      {"unpadded", padded.substr(0, 43), false},
      {"line-broken", padded.substr(0, 20) + "\n" + padded.substr(20), false},
      {"URL-safe alphabet", urlSafe, false},
      {"not Base64", "this is not a key at all, not in the least!!", false},
      {"surrounded by blanks", "  " + padded + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    CompanionUpdateConfiguration configuration(information(std::string(kFeed), c.key));
    if (c.accepted) {
      EXPECT_EQ(configuration.publicKey, base::trimmedWhitespaceAndNewlines(c.key));
      EXPECT_TRUE(configuration.isUsable());
    } else {
      EXPECT_EQ(configuration.publicKey, std::nullopt);
      EXPECT_EQ(configuration.issues, std::vector<Issue>{Issue::invalidPublicKey});
    }
  }
}

TEST(CompanionUpdateConfigurationTest, EntriesThatCountAsMissing) {
  struct Case {
    std::string description;
    base::Json value;
  };
  const Case cases[] = {
      {"absent", nullptr},
      {"empty", ""},
      {"blanks and line breaks", " \t\n\r "},
      {"unexpanded build variable", "$(TANDREL_UPDATE_FEED_URL)"},
      {"unexpanded inside", "https://updates.example.org/$(CHANNEL)/feed.xml"},
      {"not a string", 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    CompanionUpdateConfiguration configuration(information(c.value, c.value));
    EXPECT_EQ(configuration.issues, (std::vector<Issue>{Issue::missingFeedURL, Issue::missingPublicKey}));
    EXPECT_EQ(configuration.feedURL, std::nullopt);
    EXPECT_EQ(configuration.publicKey, std::nullopt);
  }
  EXPECT_EQ(CompanionUpdateConfiguration(std::nullopt).issues,
            (std::vector<Issue>{Issue::missingFeedURL, Issue::missingPublicKey}));
  EXPECT_EQ(CompanionUpdateConfiguration(base::Json::array()).issues,
            (std::vector<Issue>{Issue::missingFeedURL, Issue::missingPublicKey}));
}

TEST(CompanionUpdateConfigurationTest, StatusTextAndIssueNames) {
  EXPECT_EQ(CompanionUpdateConfiguration(std::nullopt).statusText(),
            "Configure an HTTPS feed with TANDREL_UPDATE_FEED_URL. Configure the EdDSA public key with "
            "TANDREL_UPDATE_PUBLIC_KEY. No update request is made.");
  EXPECT_EQ(CompanionUpdateConfiguration(information("http://updates.example.org/feed.xml", keyOfLength(33)))
                .statusText(),
            "The Tandrel Updater feed must be a valid HTTPS URL without credentials or a fragment. The Tandrel "
            "Updater public key must be a 32-byte EdDSA value encoded in Base64. No update request is made.");
  EXPECT_EQ(CompanionUpdateConfiguration(information(std::string(kFeed), nullptr)).statusText(),
            "Configure the EdDSA public key with TANDREL_UPDATE_PUBLIC_KEY. No update request is made.");
  EXPECT_EQ(CompanionUpdateConfiguration(information(std::string(kFeed), keyOfLength(32))).statusText(),
            "Updates ready. Checks daily and installs only after confirmation.");

  EXPECT_EQ(rawValue(Issue::missingFeedURL), "missingFeedURL");
  EXPECT_EQ(rawValue(Issue::invalidFeedURL), "invalidFeedURL");
  EXPECT_EQ(rawValue(Issue::missingPublicKey), "missingPublicKey");
  EXPECT_EQ(rawValue(Issue::invalidPublicKey), "invalidPublicKey");
}

// Without a feed address the copy is updated by what installed it; a feed
// that is there but faulty still shows what is wrong.
TEST(CompanionUpdateConfigurationTest, TheWindowsTextWithoutAFeedAddress) {
  const std::string fromInstaller = "Updates come with the package or build that installed this copy.";
  struct Case {
    const char* name;
    std::optional<base::Json> information;
    bool hasFeed;
  };
  const Case cases[] = {
      {"no bundle information", std::nullopt, false},
      {"no feed, a key", information(nullptr, keyOfLength(32)), false},
      {"an unexpanded feed", information("$(TANDREL_UPDATE_FEED_URL)", nullptr), false},
      {"an invalid feed", information("http://updates.example.org/feed.xml", keyOfLength(32)), true},
      {"a feed without a key", information(std::string(kFeed), nullptr), true},
      {"feed and key", information(std::string(kFeed), keyOfLength(32)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CompanionUpdateConfiguration configuration(c.information);
    EXPECT_EQ(configuration.hasFeedAddress(), c.hasFeed);
    EXPECT_EQ(configuration.diagnosticText(), c.hasFeed ? configuration.statusText() : fromInstaller);
  }
}

}  // namespace
}  // namespace tandrel::app
