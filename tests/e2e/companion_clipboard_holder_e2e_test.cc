// The built tandrel-companion while another application holds the X
// clipboard and never answers: one device asks for the clipboard, plain and
// rich, every half second, and is answered as if it were empty; another
// device's pings are answered all the while.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/companion_app_process.h"
#include "support/interactive_device.h"
#include "support/netns_lab.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/x11_clipboard_holder.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using base::Json;

constexpr const char* kHost = "100.64.0.9";
constexpr double kSeconds = 20;

// The peer's "every" command: `messages` every `period` s for kSeconds.
Json every(double period, Json messages) {
  return Json{{"command", "every"}, {"seconds", period}, {"for", kSeconds}, {"wait", 15}, {"send", std::move(messages)}};
}

// The answer times of one kind, in milliseconds, sorted.
std::vector<double> timesOf(const Json& result, const std::string& request) {
  std::vector<double> times;
  for (const auto& answer : result["answers"]) {
    // An answer without a time counts as 0. The "answers" list must exist, which the test asserts
    // before it calls this.
    if (answer.value("request", "") == request) times.push_back(answer.value("ms", 0.0));
  }
  std::sort(times.begin(), times.end());
  return times;
}

// Needs ascending input and gives 0 for an empty list. The index is cut to a whole number and
// capped at the last entry: with 200 values, 0.5 picks index 100 and 0.99 picks index 198, while a
// share of 1 would give 200 and is held to 199.
double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
}

class CompanionClipboardHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    TANDREL_REQUIRE_XVFB(xvfb);
    ASSERT_TRUE(sessionBus.ok());
    lab = std::make_unique<NetnsLab>("cb");
    app = std::make_unique<CompanionAppProcess>(TANDREL_COMPANION, temp.path() / "app");
    device = app->addPairedDevice("Python iPad");
    ns = lab->add("h");
    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {kHost})) << lab->failures();
    ASSERT_TRUE(app->start({ns, xvfb.displayName(), sessionBus.address()}));
    // The wait comes last, so a test body starts with an app that already answers on kHost.
    ASSERT_FALSE(app->waitForHello(ns, kHost).is_null()) << app->logText();
  }
  // SetUp may have skipped before either pointer was filled; resetting an empty one does nothing.
  void TearDown() override {
    app.reset();  // ended before its namespace goes
    lab.reset();
  }

  // Each call opens another session from the same pairing file, and the name only picks the log
  // file. A failed opening is recorded but the peer is still returned, since an ASSERT cannot be
  // used in a function that returns a value.
  std::unique_ptr<InteractiveDevice> openDevice(const std::string& name) {
    auto peer = std::make_unique<InteractiveDevice>(ns, kHost, kDefaultPort, "-", device.pairingFile,
                                                    temp.path() / (name + ".log"));
    EXPECT_EQ(peer->opened().value("ok", false), true) << peer->opened().dump() << app->logText();
    return peer;
  }

  TempDir temp;
  XvfbServer xvfb;
  PrivateDBus sessionBus;
  std::unique_ptr<NetnsLab> lab;
  std::unique_ptr<CompanionAppProcess> app;
  AppPairedDevice device;
  std::string ns;
};

TEST_F(CompanionClipboardHolderTest, AHolderThatNeverAnswersStallsNoSession) {
  X11ClipboardHolder silent(xvfb.displayName(), {"UTF8_STRING", "never sent", false});
  // Without ownership of the clipboard the requests would never meet the silent holder, and the
  // test would show nothing.
  ASSERT_TRUE(silent.owns());
  auto asking = openDevice("asking");
  auto pinging = openDevice("pinging");

  // The exchange blocks, so it gets a thread of its own. The async policy matters: a deferred call
  // would start only at get(), after the pings had ended, and the two loads would not overlap.
  auto gets = std::async(std::launch::async, [&] {
    return asking->exchange(every(0.5, Json::array({Json{{"type", "clipboardGet"}, {"payload", Json::object()}},
                                                    Json{{"type", "richClipboardGet"}, {"payload", Json::object()}}})),
                            std::chrono::seconds(120));
  });
  const Json pings =
      pinging->exchange(every(0.1, Json::array({Json{{"type", "ping"}}})), std::chrono::seconds(120));
  const Json asked = gets.get();

  // Both replies are checked for "answers" before anything indexes into them.
  ASSERT_TRUE(asked.contains("answers")) << asked.dump() << app->logText();
  ASSERT_TRUE(pings.contains("answers")) << pings.dump() << app->logText();
  EXPECT_EQ(asked["unanswered"], Json::array()) << app->logText();
  EXPECT_EQ(pings["unanswered"], Json::array()) << app->logText();
  // A ping every 0.1 s for 20 s makes about 200, so half of them is enough here.
  EXPECT_GE(pings["answers"].size(), 100u);
  // Two requests every 0.5 s for 20 s make about 80.
  EXPECT_GE(asked["answers"].size(), 60u);
  for (const auto& answer : asked["answers"]) {
    if (answer.value("request", "") == "clipboardGet") {
      // The two kinds show emptiness differently: the plain answer has a text that is empty, with
      // "?" as the default so that a missing field fails, while the rich answer has no content
      // field at all.
      EXPECT_EQ(answer.value("type", ""), "clipboardUpdate") << answer.dump();
      EXPECT_EQ(answer["payload"].value("text", "?"), "") << answer.dump();
    } else {
      EXPECT_EQ(answer.value("type", ""), "richClipboardUpdate") << answer.dump();
      EXPECT_FALSE(answer["payload"].contains("content")) << answer.dump();
    }
  }
  // The figures go to the log, not into the verdict.
  const auto pingTimes = timesOf(pings, "ping");
  const auto plainTimes = timesOf(asked, "clipboardGet");
  const auto richTimes = timesOf(asked, "richClipboardGet");
  // The lists are sorted, so back() is the maximum; the checks for empty keep it from being called
  // on a list without entries.
  std::printf("pings: %zu, p50 %.1f ms, p99 %.1f ms, max %.1f ms; clipboardGet max %.1f ms; "
              "richClipboardGet max %.1f ms (%zu and %zu answers)\n",
              pingTimes.size(), percentile(pingTimes, 0.5), percentile(pingTimes, 0.99),
              pingTimes.empty() ? 0 : pingTimes.back(), plainTimes.empty() ? 0 : plainTimes.back(),
              richTimes.empty() ? 0 : richTimes.back(), plainTimes.size(), richTimes.size());
  asking->close();
  pinging->close();
  EXPECT_EQ(app->stop(), 0) << app->logText();
}

}  // namespace
}  // namespace tandrel::testing
