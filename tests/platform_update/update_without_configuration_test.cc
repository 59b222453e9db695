// Without a usable feed and key the app makes no update request at all:
// the real controller and driver run in a network namespace whose only
// interface is a loopback left down, and libcurl's transfer count stays 0.
#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.h"
#include "base/bytes.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

struct Outcome {
  std::string interfaces;
  int drivers = -1;
  int transfers = -1;
  int checked = -1;
};

Outcome runIsolated(const std::string& feed, const std::string& key) {
  Outcome outcome;
  std::string output;
  // Root makes a plain network namespace; otherwise a user namespace too.
  const std::string unshare = testing::isRoot() ? "unshare -n" : "unshare -rn";
  const std::string script = "ip -o link show | cut -d: -f2,3; echo ---; exec \"$0\" check \"$1\" \"$2\"";
  const int status = testing::runShell(unshare + " sh -c '" + script + "' '" + TANDREL_UPDATE_SUBJECT + "' '" + feed +
                                           "' '" + key + "'",
                                       &output);
  if (status != 0) return outcome;
  const auto split = output.find("---\n");
  outcome.interfaces = output.substr(0, split);
  std::istringstream counts(output.substr(split + 4));
  std::string word;
  counts >> word >> outcome.drivers >> word >> outcome.transfers >> word >> outcome.checked;
  return outcome;
}

TEST(UpdateWithoutConfiguration, MakesNoRequestInANamespaceWithOnlyADownLoopback) {
  if (!testing::hasTool("unshare") || !testing::hasTool("ip")) GTEST_SKIP() << "needs unshare and ip";
  if (testing::runShell(std::string(testing::isRoot() ? "unshare -n" : "unshare -rn") + " true") != 0) {
    GTEST_SKIP() << "cannot make a network namespace here";
  }
  const std::string key = base::base64Encode(base::Bytes(32, 7));
  const struct {
    const char* what;
    std::string feed;
    std::string key;
    int drivers;
    bool requests;
  } cases[] = {
      {"nothing configured", "", "", 0, false},
      {"no key", "https://127.0.0.1:9/feed.xml", "", 0, false},
      {"plain http feed", "http://127.0.0.1:9/feed.xml", key, 0, false},
      {"unexpanded build variable", "$(TANDREL_UPDATE_FEED_URL)", key, 0, false},
      {"short key", "https://127.0.0.1:9/feed.xml", base::base64Encode(base::Bytes(31, 7)), 0, false},
      // The control: a usable configuration does reach libcurl (and fails
      // there, with no interface up).
      {"usable", "https://127.0.0.1:9/feed.xml", key, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = runIsolated(c.feed, c.key);
    EXPECT_EQ(outcome.interfaces.find("lo"), 1u) << outcome.interfaces;
    EXPECT_NE(outcome.interfaces.find("DOWN"), std::string::npos) << outcome.interfaces;
    EXPECT_EQ(std::count(outcome.interfaces.begin(), outcome.interfaces.end(), '\n'), 1) << outcome.interfaces;
    EXPECT_EQ(outcome.drivers, c.drivers);
    EXPECT_EQ(outcome.transfers > 0, c.requests) << outcome.transfers;
    EXPECT_EQ(outcome.checked, c.requests ? 1 : 0);
  }
}

}  // namespace
}  // namespace tandrel::platform
