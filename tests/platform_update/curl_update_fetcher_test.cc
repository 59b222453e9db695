/*
 * Runs the fetcher against a local HTTPS server whose root folder the tests fill with files.
 * fetch() goes through a table of URLs, CA files and size caps, and download() is given lengths on
 * either side of the true one. Each call uses a new fetcher, so no connection or setting carries
 * over from one case to the next.
 */
#include "platform/update/curl_update_fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto.h"
#include "base/unique_fd.h"
#include "support/update_test_peers.h"

namespace tandrel::platform {
namespace {

class CurlUpdateFetcherTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies can rely on
  // a started server. The temporary stream closes at the end of its statement, which puts feed.xml
  // on disk before any request.
  void SetUp() override {
    if (!testing::hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
    ASSERT_TRUE(server_.started());
    std::ofstream(server_.root() / "feed.xml") << "<rss/>";
  }
  CurlUpdateFetcher fetcher(std::string caFile) {
    return CurlUpdateFetcher({.caFile = std::move(caFile), .connectTimeout = std::chrono::seconds(5),
                              .totalTimeout = std::chrono::seconds(20)});
  }

  testing::TestUpdateServer server_;
};

TEST_F(CurlUpdateFetcherTest, FetchesOnlyOverVerifiedHttps) {
  const std::string ca = server_.caFile().string();
  const struct {
    const char* what;
    std::string url;
    std::string caFile;
    // The served `<rss/>` is 6 bytes long, so a cap of 5 is one byte short while 1024 leaves ample
    // room.
    std::size_t cap;
    bool fetched;
  } cases[] = {
      {"the test CA trusts the server", server_.url("feed.xml"), ca, 1024, true},
      {"an HTTPS redirect is followed", server_.url("redirect-https/feed.xml"), ca, 1024, true},
      {"a redirect to http:// is refused", server_.url("redirect-http/feed.xml"), ca, 1024, false},
      {"plain http:// is refused", "http://127.0.0.1:" + std::to_string(server_.port()) + "/feed.xml", ca, 1024, false},
      {"the system store does not know the test CA", server_.url("feed.xml"), "", 1024, false},
      {"a body over the cap", server_.url("feed.xml"), ca, 5, false},
      {"an endless body is cut at the cap", server_.url("endless"), ca, 1 << 20, false},
      {"an error status", server_.url("missing.xml"), ca, 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = fetcher(c.caFile).fetch(c.url, c.cap);
    EXPECT_EQ(result.hasValue(), c.fetched) << (result ? "" : result.error().message);
    if (result) {
      EXPECT_EQ(base::asText(*result), "<rss/>");
    }
  }
}

TEST_F(CurlUpdateFetcherTest, RefusesACertificateForAnotherHost) {
  // This server's own CA file is passed to the fetcher, so the issuer is trusted and the host name
  // is what has to cause the refusal.
  testing::TestUpdateServer other("other.invalid");
  ASSERT_TRUE(other.started());
  std::ofstream(other.root() / "feed.xml") << "<rss/>";
  EXPECT_FALSE(fetcher(other.caFile().string()).fetch(other.url("feed.xml"), 1024));
}

TEST_F(CurlUpdateFetcherTest, DownloadsExactlyTheSignedLength) {
  const std::string body(100000, 'a');
  std::ofstream(server_.root() / "archive.tar") << body;
  const auto expected = base::crypto::sha256(base::asBytes(body));
  // With a body of 100000 bytes, 99999 means the server sends one byte too many and 100001 that it
  // ends one byte early. Both must fail, and the exact length must give the hash of the whole
  // body.
  for (const std::uint64_t length : {std::uint64_t{100000}, std::uint64_t{99999}, std::uint64_t{100001}}) {
    SCOPED_TRACE(length);
    testing::TempDir dir;
    // O_TMPFILE opens a file without a name, new for each length, so bytes from an earlier attempt
    // cannot mix in, and it vanishes when closed.
    base::UniqueFd file(::open(dir.path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    auto digest = fetcher(server_.caFile().string()).download(server_.url("archive.tar"), file.get(), length);
    ASSERT_EQ(digest.hasValue(), length == body.size());
    if (digest) {
      EXPECT_EQ(*digest, expected);
    }
  }
}

}  // namespace
}  // namespace tandrel::platform
