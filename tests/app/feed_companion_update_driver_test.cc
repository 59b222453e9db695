/*
 * Drives FeedCompanionUpdateDriver through whole update rounds on virtual time: fetch the feed and
 * its signature, offer the release, wait for consent, download, compare the digest, install,
 * relaunch. The fixture signs a one-item feed, and fakes for the network, the installer and the
 * prompts write what they were asked into one Record. Nothing posted runs until the scheduler is
 * run, so a test can look at the state between steps. Feed, signature and archive are copied when
 * a driver is made, so changes to them have to come first.
 */
#include "app/feed_companion_update_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "base/base64.h"
#include "base/manual_executor.h"
#include "fakes/app/recording_update_prompts.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "support/update_test_peers.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFeedURL = "https://updates.example.org/feed.xml";
constexpr const char* kArchiveURL = "https://updates.example.org/1.3.0.tar";

// Wall time that moves with the scheduler's virtual time.
class SchedulerWallClock final : public base::WallClock {
 public:
  explicit SchedulerWallClock(base::ManualScheduler& scheduler) : scheduler_(scheduler) {}
  // Adds the scheduler's time to a fixed start, so advancing it by 12 h also moves the wall clock
  // by 12 h. The driver is given both, and the two must agree for its daily schedule.
  std::chrono::system_clock::time_point now() const override {
    return base::dateFromSecondsSince2001(760'000'000.0) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(scheduler_.now());
  }

 private:
  base::ManualScheduler& scheduler_;
};

// The fakes hold references to this record, so it has to outlive each driver. The prompt log is
// shared instead, which keeps it readable after the driver and its prompts are gone.
struct Record {
  std::vector<std::string> fetched;
  std::vector<std::string> downloaded;
  std::vector<std::string> installed;
  std::vector<std::string> relaunched;
  std::shared_ptr<testing::RecordingUpdatePrompts::Log> prompts = std::make_shared<testing::RecordingUpdatePrompts::Log>();
};

class FakeFetcher final : public CompanionUpdateFetching {
 public:
  FakeFetcher(Record& record, std::map<std::string, base::Bytes> bodies) : record_(record), bodies_(std::move(bodies)) {}
  base::Expected<base::Bytes, CompanionUpdateError> fetch(const std::string& url, std::size_t maxBytes) override {
    record_.fetched.push_back(url);
    auto found = bodies_.find(url);
    // An unknown address and a body over the size limit end in the same error.
    if (found == bodies_.end() || found->second.size() > maxBytes) {
      return base::unexpected(CompanionUpdateError{"not found"});
    }
    return found->second;
  }
  base::Expected<base::crypto::Digest32, CompanionUpdateError> download(const std::string& url, int,
                                                                        std::uint64_t length) override {
    // Recorded before the length check, so a download that fails still counts as an attempt.
    record_.downloaded.push_back(url);
    const auto& body = bodies_[url];
    if (body.size() != length) return base::unexpected(CompanionUpdateError{"wrong length"});
    // Returns the digest of the bytes served and leaves the comparison with the feed to the
    // driver. Nothing is written to the file descriptor, which is why FakeInstaller can hand out
    // an empty one.
    return base::crypto::sha256(body);
  }

 private:
  Record& record_;
  std::map<std::string, base::Bytes> bodies_;
};

class FakeInstaller final : public CompanionUpdateInstalling {
 public:
  explicit FakeInstaller(Record& record) : record_(record) {}
  base::Expected<base::UniqueFd, CompanionUpdateError> createDownloadFile() override { return base::UniqueFd(); }
  base::Expected<void, CompanionUpdateError> install(const std::string& version, int) override {
    record_.installed.push_back(version);
    return {};
  }

 private:
  Record& record_;
};

class FeedCompanionUpdateDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees an unsigned feed.
    if (!testing::hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
    ASSERT_TRUE(signer_.valid());
    archive_ = base::toBytes("an archive");
    // Length and digest describe archive_ as it is now. A test that replaces archive_ afterwards
    // gets a feed that no longer matches what is served.
    const std::string xml = "<rss><channel><item><version>1.3.0</version><description>Faster video.</description>"
                            "<enclosure url=\"" + std::string(kArchiveURL) + "\" length=\"" +
                            std::to_string(archive_.size()) + "\" sha256=\"" +
                            base::toHex(base::crypto::sha256(archive_)) + "\"/></item></channel></rss>";
    const auto path = dir_.path() / "feed.xml";
    std::ofstream(path) << xml;
    ASSERT_TRUE(signer_.sign(path));
    // Taken from the same string that was written and signed, so the signature covers exactly
    // these bytes.
    feed_ = base::toBytes(xml);
    signature_ = base::toBytes(testing::readFile(path.string() + ".sig"));
  }

  // The fetcher gets copies of the feed, signature and archive, so later changes do not reach a
  // driver that already exists. With installable false there is no installer, and the driver can
  // only offer. Defaults and record are shared by successive drivers, which is how a restart is
  // played.
  std::unique_ptr<FeedCompanionUpdateDriver> makeDriver(bool installable = true, std::string current = "1.2.0") {
    CompanionUpdateConfiguration configuration;
    configuration.feedURL = kFeedURL;
    configuration.publicKey = signer_.publicKeyBase64();
    configuration.issues.clear();
    FeedCompanionUpdateDriver::Dependencies deps;
    deps.main = &main_;
    deps.worker = &worker_;
    deps.wallClock = &wallClock_;
    deps.defaults = &defaults_;
    deps.fetcher = std::make_unique<FakeFetcher>(
        record_, std::map<std::string, base::Bytes>{{kFeedURL, feed_},
                                                    {FeedCompanionUpdateDriver::signatureURL(kFeedURL), signature_},
                                                    {kArchiveURL, archive_}});
    if (installable) deps.installer = std::make_unique<FakeInstaller>(record_);
    deps.prompts = std::make_unique<testing::RecordingUpdatePrompts>(record_.prompts);
    deps.currentVersion = std::move(current);
    deps.afterInstall = [this](const std::string& version) { record_.relaunched.push_back(version); };
    return std::make_unique<FeedCompanionUpdateDriver>(configuration, std::move(deps));
  }

  // Counts the feed address alone, because the fetcher also records requests for the signature.
  std::size_t feedChecks() const {
    return static_cast<std::size_t>(std::count(record_.fetched.begin(), record_.fetched.end(), kFeedURL));
  }
  // Fails the test if the prompt log does not accept the answer, then runs whatever work the
  // answer set off.
  void answer(bool agreed) {
    ASSERT_TRUE(record_.prompts->answer(agreed));
    scheduler_.runUntilIdle();
  }

  testing::TempDir dir_;
  testing::TestUpdateSigner signer_;
  base::Bytes feed_, signature_, archive_;
  // Has to stay above the executors and the wall clock: members are initialised in order of
  // declaration, and those three are built from it.
  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_ = scheduler_.makeExecutor();
  base::ManualExecutor& worker_ = scheduler_.makeExecutor();
  SchedulerWallClock wallClock_{scheduler_};
  testing::InMemoryUserDefaults defaults_;
  Record record_;
};

TEST_F(FeedCompanionUpdateDriverTest, CreationTouchesNothingUntilItsPostedStart) {
  auto driver = makeDriver();
  EXPECT_TRUE(record_.fetched.empty()) << "the constructor returns before any request";
  EXPECT_TRUE(driver->automaticallyChecksForUpdates()) << "on by default";
  // Runs the start that the constructor posted; with no earlier check stored, the first one
  // happens at once.
  scheduler_.runUntilIdle();
  EXPECT_EQ(feedChecks(), 1u);
}

TEST_F(FeedCompanionUpdateDriverTest, ChecksOncePerDayAlsoAcrossARestart) {
  auto driver = makeDriver(false);
  scheduler_.runUntilIdle();
  ASSERT_EQ(feedChecks(), 1u);
  // The offer has to be answered before time moves on, because an open consent counts as a running
  // check.
  answer(false);
  // 23 h is still short of a day; the extra hour below makes it 24 and brings the second check.
  scheduler_.advance(23h);
  EXPECT_EQ(feedChecks(), 1u);
  scheduler_.advance(1h);
  EXPECT_EQ(feedChecks(), 2u);
  answer(false);

  // Restarted 12 h after the last check: the next one is 12 h away, not now.
  scheduler_.advance(12h);
  driver.reset();
  driver = makeDriver(false);
  scheduler_.runUntilIdle();
  EXPECT_EQ(feedChecks(), 2u);
  // 12 h before the restart plus 12 h less one second is one second short of a day, so the time of
  // the last check must have survived in the defaults.
  scheduler_.advance(12h - 1s);
  EXPECT_EQ(feedChecks(), 2u);
  scheduler_.advance(1s);
  EXPECT_EQ(feedChecks(), 3u);
  answer(false);

  driver->setAutomaticallyChecksForUpdates(false);
  EXPECT_FALSE(driver->automaticallyChecksForUpdates());
  // Three days would bring three more checks if the schedule were still running.
  scheduler_.advance(72h);
  EXPECT_EQ(feedChecks(), 3u);
  driver.reset();
  driver = makeDriver(false);
  EXPECT_FALSE(driver->automaticallyChecksForUpdates()) << "kept in the defaults";
  scheduler_.advance(72h);
  EXPECT_EQ(feedChecks(), 3u);
}

TEST_F(FeedCompanionUpdateDriverTest, CannotCheckWhileACheckOrTheConsentRuns) {
  // Automatic checks are turned off before the driver exists, so the only fetch counted below is
  // the one asked for.
  defaults_.setValue(kUpdateAutomaticChecksKey, false);
  auto driver = makeDriver();
  scheduler_.runUntilIdle();
  EXPECT_TRUE(driver->canCheckForUpdates());
  driver->checkForUpdates();
  // Already false before the scheduler has run anything: the busy state is set within the call,
  // not by the posted work.
  EXPECT_FALSE(driver->canCheckForUpdates());
  driver->checkForUpdates();  // ignored while one runs
  scheduler_.runUntilIdle();
  EXPECT_EQ(feedChecks(), 1u);
  ASSERT_EQ(record_.prompts->offers.size(), 1u);
  EXPECT_EQ(record_.prompts->offers[0], (CompanionUpdateOffer{"1.3.0", "Faster video.", true}));
  // The scheduler is idle and the fetch is done, but the unanswered offer still blocks a new
  // check.
  EXPECT_FALSE(driver->canCheckForUpdates());
  answer(false);
  EXPECT_TRUE(driver->canCheckForUpdates());
}

TEST_F(FeedCompanionUpdateDriverTest, DownloadsAndInstallsOnlyAfterConsent) {
  const struct {
    const char* what;
    bool installable;
    bool agreed;
    bool installs;
  } cases[] = {
      {"declined", true, false, false},
      {"agreed", true, true, true},
      {"a copy that is not a per-user install only offers", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case an empty record and a new prompt log. This has to come before makeDriver,
    // which hands the current log to the driver.
    record_ = Record{};
    defaults_.setValue(kUpdateAutomaticChecksKey, false);
    auto driver = makeDriver(c.installable);
    driver->checkForUpdates();
    scheduler_.runUntilIdle();
    ASSERT_EQ(record_.prompts->offers.size(), 1u);
    EXPECT_EQ(record_.prompts->offers[0].installable, c.installable);
    EXPECT_TRUE(record_.downloaded.empty()) << "nothing downloaded before the answer";
    answer(c.agreed);
    EXPECT_EQ(record_.downloaded.size(), c.installs ? 1u : 0u);
    EXPECT_EQ(record_.installed, c.installs ? std::vector<std::string>{"1.3.0"} : std::vector<std::string>{});
    // The relaunch hook gets the installed version after an install and is not called otherwise.
    EXPECT_EQ(record_.relaunched, record_.installed);
    EXPECT_TRUE(driver->canCheckForUpdates());
  }
}

TEST_F(FeedCompanionUpdateDriverTest, AnArchiveThatDoesNotMatchTheFeedIsNeverInstalled) {
  // Equal length lets the download through the fetcher's length check, so the digest alone has to
  // stop the install.
  archive_ = base::toBytes("an archivE");  // same length, other digest
  defaults_.setValue(kUpdateAutomaticChecksKey, false);
  auto driver = makeDriver();
  driver->checkForUpdates();
  scheduler_.runUntilIdle();
  answer(true);
  EXPECT_EQ(record_.downloaded.size(), 1u);
  EXPECT_TRUE(record_.installed.empty());
  EXPECT_TRUE(record_.relaunched.empty());
  ASSERT_EQ(record_.prompts->messages.size(), 1u);
  EXPECT_EQ(record_.prompts->messages[0], "The update couldn’t be installed: The downloaded archive does not match the signed feed.");
}

TEST_F(FeedCompanionUpdateDriverTest, AUserCheckThatFindsNothingOrFailsSaysSo) {
  defaults_.setValue(kUpdateAutomaticChecksKey, false);
  {
    // The running version equals the feed's 1.3.0, so the check succeeds without an offer.
    auto upToDate = makeDriver(true, "1.3.0");
    upToDate->checkForUpdates();
    scheduler_.runUntilIdle();
  }
  // Spoils the signature for the next driver only; the first one worked on its own copy. Both
  // write to the same prompt log, so the messages come out in this order.
  signature_[0] ^= 1;
  {
    auto badSignature = makeDriver();
    badSignature->checkForUpdates();
    scheduler_.runUntilIdle();
  }
  EXPECT_TRUE(record_.prompts->offers.empty());
  EXPECT_EQ(record_.prompts->messages, (std::vector<std::string>{
                                  "You’re up to date.",
                                  "Couldn’t check for updates: The update feed’s signature is not valid."}));
}

TEST_F(FeedCompanionUpdateDriverTest, ResultsArrivingAfterTheDriverIsGoneAreDropped) {
  defaults_.setValue(kUpdateAutomaticChecksKey, false);
  auto driver = makeDriver();
  driver->checkForUpdates();
  // The check is queued but has not run. Work that runs later must cope with the driver being gone
  // and show nothing.
  driver.reset();
  scheduler_.runUntilIdle();
  EXPECT_EQ(feedChecks(), 1u) << "the running check finishes";
  EXPECT_TRUE(record_.prompts->offers.empty());
  EXPECT_TRUE(record_.prompts->messages.empty());
}

TEST(FeedCompanionUpdateDriverSignature, SitsBesideTheFeed) {
  EXPECT_EQ(FeedCompanionUpdateDriver::signatureURL("https://u.example/feed.xml"), "https://u.example/feed.xml.sig");
  // The suffix goes on the path, before the query, so the query string stays intact.
  EXPECT_EQ(FeedCompanionUpdateDriver::signatureURL("https://u.example/feed?channel=beta"),
            "https://u.example/feed.sig?channel=beta");
}

}  // namespace
}  // namespace tandrel::app
