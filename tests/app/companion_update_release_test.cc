/*
 * Tests the path from raw feed bytes to an offered release: version comparison, feed parsing, then
 * signature verification followed by the choice of the newest release. The parsing tests build XML
 * from small string helpers, while the signature test signs a real file with a throwaway signer
 * and needs external tools, so it skips without them. A counting parser shows whether parsing was
 * reached at all.
 */
#include "app/companion_update_release.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/base64.h"
#include "support/update_test_peers.h"

namespace tandrel::app {
namespace {

// The defaults make a valid item, so a caller overrides only the field it wants to spoil. The
// notes hold escaped markup, which the parser has to decode once and leave as text.
std::string item(const std::string& version, const std::string& url = "https://u.example/a.tar",
                 const std::string& length = "10", const std::string& sha = std::string(64, 'a')) {
  return "<item><version>" + version + "</version><description>Notes &lt;b&gt;" + version +
         "&lt;/b&gt;</description><enclosure url=\"" + url + "\" length=\"" + length + "\" sha256=\"" + sha +
         "\" type=\"application/x-tar\"/></item>";
}

std::string feed(const std::string& items) { return "<rss version=\"2.0\"><channel>" + items + "</channel></rss>"; }

TEST(CompanionUpdateVersion, ComparesDottedDecimals) {
  const struct {
    const char* a;
    const char* b;
    // An empty order means that one side is not a version at all, which differs from 0 for equal.
    // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero, so 1.2
    // equals 1.2.0.
    std::optional<int> order;
  } cases[] = {
      {"1.10", "1.9", 1}, {"1.2", "1.2.0", 0}, {"0.1.0", "0.1.1", -1}, {"2", "1.99.99", 1},
      {"1.2.", "1.2", std::nullopt}, {"1..2", "1.2", std::nullopt}, {"1.2a", "1.2", std::nullopt},
      {"", "1", std::nullopt}, {"-1", "1", std::nullopt}, {"1.2/../x", "1", std::nullopt},
      {"99999999999", "1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareUpdateVersions(c.a, c.b), c.order);
  }
}

TEST(CompanionAppcast, ReadsItemsAndRefusesTheFeedForAnyMalformedOne) {
  const auto good = parseCompanionAppcast(feed(item("1.2.0") + item("1.3.0")));
  ASSERT_TRUE(good) << good.error().message;
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].version, "1.2.0");
  EXPECT_EQ((*good)[0].notes, "Notes <b>1.2.0</b>") << "notes stay plain text";
  EXPECT_EQ((*good)[0].length, 10u);
  // The default digest is 64 letters 'a', and each pair of hex digits gives one byte, hence 0xaa.
  EXPECT_EQ((*good)[0].sha256[0], 0xaa);
  // One bad item refuses the whole feed, not just that item. In the DTD row the entity would
  // expand to the valid version 1.2.0, so a parser that expanded it would accept the feed and fail
  // the test.
  const struct {
    const char* what;
    std::string xml;
  } bad[] = {
      {"not XML", "<rss><channel>"},
      {"no channel", "<rss/>"},
      {"bad version", feed(item("1.x"))},
      {"plain http archive", feed(item("1.2.0", "http://u.example/a.tar"))},
      {"no length", feed(item("1.2.0", "https://u.example/a.tar", ""))},
      {"zero length", feed(item("1.2.0", "https://u.example/a.tar", "0"))},
      {"short digest", feed(item("1.2.0", "https://u.example/a.tar", "10", "abcd"))},
      {"digest not hex", feed(item("1.2.0", "https://u.example/a.tar", "10", std::string(64, 'z')))},
      {"entity from a DTD is not expanded", "<!DOCTYPE r [<!ENTITY e \"1.2.0\">]>" + feed(item("&e;"))},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(parseCompanionAppcast(c.xml));
  }
}

// A plain function cannot capture a local, so the count lives at namespace scope and has to be
// reset before each measured call.
int parserCalls = 0;
base::Expected<std::vector<CompanionUpdateRelease>, CompanionUpdateFeedError> countingParser(std::string_view xml) {
  ++parserCalls;
  return parseCompanionAppcast(xml);
}

TEST(CompanionUpdateFeed, ChecksTheSignatureBeforeTheParserSeesAByte) {
  if (!testing::hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
  testing::TempDir dir;
  testing::TestUpdateSigner signer;
  ASSERT_TRUE(signer.valid());
  const auto path = dir.path() / "feed.xml";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // signed. The newest version sits in the middle, so taking the first or the last item would not
  // pass.
  std::ofstream(path) << feed(item("1.2.0") + item("1.4.0") + item("1.3.0"));
  ASSERT_TRUE(signer.sign(path));
  const auto key = *base::base64Decode(signer.publicKeyBase64());
  const base::Bytes bytes = base::toBytes(testing::readFile(path));
  const base::Bytes signature = base::toBytes(testing::readFile(path.string() + ".sig"));
  ASSERT_EQ(signature.size(), 64u);

  parserCalls = 0;
  auto newest = verifiedNewestRelease(bytes, signature, key, "1.2.0", &countingParser);
  ASSERT_TRUE(newest) << newest.error().message;
  // Two layers: the outer result says the feed was verified and read, the inner one says that it
  // holds a newer release.
  ASSERT_TRUE(*newest);
  EXPECT_EQ((*newest)->version, "1.4.0");
  EXPECT_EQ(parserCalls, 1);

  const struct {
    const char* what;
    std::size_t feedByte;  // npos: none
    std::size_t signatureByte;
  } flips[] = {{"feed first byte", 0, std::string::npos},
               {"feed middle byte", bytes.size() / 2, std::string::npos},
               {"feed last byte", bytes.size() - 1, std::string::npos},
               {"signature byte", std::string::npos, 10}};
  for (const auto& f : flips) {
    SCOPED_TRACE(f.what);
    base::Bytes feedCopy = bytes;
    base::Bytes signatureCopy = signature;
    // Flipping a single bit is enough to break the signature; npos leaves that buffer as it was.
    if (f.feedByte != std::string::npos) feedCopy[f.feedByte] ^= 0x20;
    if (f.signatureByte != std::string::npos) signatureCopy[f.signatureByte] ^= 0x01;
    parserCalls = 0;
    EXPECT_FALSE(verifiedNewestRelease(feedCopy, signatureCopy, key, "1.2.0", &countingParser));
    EXPECT_EQ(parserCalls, 0);
  }

  // The same signed feed seen by a copy that already runs its newest release.
  for (const char* current : {"1.4.0", "1.4", "2.0"}) {
    SCOPED_TRACE(current);
    // A valid feed with nothing newer is a success with an empty value, not an error. 1.4 counts
    // as equal to 1.4.0, and 2.0 is above everything offered.
    auto replayed = verifiedNewestRelease(bytes, signature, key, current);
    ASSERT_TRUE(replayed);
    EXPECT_FALSE(*replayed);
  }
}

}  // namespace
}  // namespace tandrel::app
