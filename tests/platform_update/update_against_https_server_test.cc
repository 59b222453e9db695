// The whole updater against a real HTTPS server on loopback: the libcurl
// fetcher, the Ed25519 check, the appcast, the download and the per-user
// install, with the user's answer recorded.
#include "platform/update/linux_companion_update_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/manual_executor.h"
#include "fakes/app/recording_update_prompts.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "platform/update/per_user_update_installer.h"
#include "support/update_test_peers.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;

// Flipping the lowest bit always changes the byte and keeps the file's length. The index wraps, so
// 200 in a file of 150 bytes hits byte 50; the file must not be empty, as the remainder by zero is
// undefined. The contents are read before the stream truncates the file.
void flipByte(const fs::path& file, std::size_t index) {
  std::string bytes = testing::readFile(file);
  bytes[index % bytes.size()] ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// The defaults describe a good run, so a test names just the fields that differ. Designated
// initializers must follow the order of declaration, which matters when a field is added or moved.
struct Case {
  const char* what;
  // Edits the served files after they were signed.
  std::function<void(const fs::path& www)> tamper = [](const fs::path&) {};
  // In the raw string `\n` stays a backslash and an n, which the JSON reader turns into the line
  // break that the installed file is compared with.
  std::string archiveEntries = R"([{"name":"bin/tandrel-companion","mode":"755","data":"#!/bin/sh\necho 1.3.0\n"}])";
  // Makes the feed's newest item 1.2.0, the version already running. Its signature is still valid,
  // so the version comparison has to refuse it.
  bool replayOldFeed = false;
  bool buildTreeCopy = false;
  bool agree = true;
  bool offered = true;
  // Kept apart from installed because a bad archive is requested and then refused, while a
  // declined offer must not request it at all.
  bool archiveRequested = true;
  bool installed = true;
};

class UpdateAgainstHttpsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
    ASSERT_TRUE(signer_.valid());
  }

  // Builds a new server, home folder and driver for each case, so several calls in one test do not
  // affect each other. A failed ASSERT leaves this function but not the calling test, and the
  // later cases still run.
  void run(const Case& c) {
    SCOPED_TRACE(c.what);
    testing::TestUpdateServer server;
    ASSERT_TRUE(server.started());
    testing::TempDir home;
    const fs::path data = home.path() / "data";
    const fs::path install = data / "tandrel-companion";
    fs::create_directories(install / "versions/1.2.0/bin");
    std::ofstream(install / "versions/1.2.0/bin/tandrel-companion") << "old";
    fs::create_symlink("versions/1.2.0", install / "current");
    fs::create_directories(home.path() / "build");

    const fs::path www = server.root();
    // The order matters: the feed quotes the archive's length and hash, and the signature covers
    // the finished feed. Tampering comes last, so neither the hash nor the signature accounts for
    // it.
    ASSERT_TRUE(testing::writeUstar(www / "1.3.0.tar", c.archiveEntries));
    const auto length = fs::file_size(www / "1.3.0.tar");
    const std::string sha = testing::sha256Hex(www / "1.3.0.tar");
    const std::string newest = c.replayOldFeed ? "1.2.0" : "1.3.0";
    std::ofstream(www / "feed.xml") << testing::appcast(
        {{"1.1.0", server.url("1.1.0.tar")}, {newest, server.url("1.3.0.tar")}}, length, sha);
    ASSERT_TRUE(signer_.sign(www / "feed.xml"));
    c.tamper(www);

    app::CompanionUpdateConfiguration configuration;
    configuration.feedURL = server.url("feed.xml");
    configuration.publicKey = signer_.publicKeyBase64();
    // The driver takes ownership of the prompts object, so the test keeps this shared log to read
    // the offers and to answer them.
    auto prompts = std::make_shared<testing::RecordingUpdatePrompts::Log>();
    std::vector<std::string> relaunched;
    // Main and worker executors both come from this scheduler, which the test advances by hand.
    // Scheduler, clock and defaults are passed as plain pointers and must outlive the driver,
    // hence their place before it.
    base::ManualScheduler scheduler;
    testing::FakeWallClock wallClock;
    testing::InMemoryUserDefaults defaults;
    defaults.setValue(app::kUpdateAutomaticChecksKey, false);
    LinuxCompanionUpdateSetup setup;
    setup.main = &scheduler.makeExecutor();
    setup.worker = &scheduler.makeExecutor();
    setup.wallClock = &wallClock;
    setup.defaults = &defaults;
    setup.currentVersion = "1.2.0";
    setup.executable = c.buildTreeCopy ? home.path() / "build/tandrel-companion" : perUserCurrentExecutable(data);
    if (c.buildTreeCopy) std::ofstream(setup.executable) << "dev";
    setup.dataHome = data;
    setup.stateHome = home.path() / "state";
    setup.caFile = server.caFile().string();
    setup.prompts = std::make_unique<testing::RecordingUpdatePrompts>(prompts);
    setup.afterInstall = [&](const std::string& version) { relaunched.push_back(version); };
    auto driver = makeLinuxCompanionUpdateDriver(configuration, std::move(setup));

    driver->checkForUpdates();
    scheduler.runUntilIdle();
    ASSERT_EQ(prompts->offers.size(), c.offered ? 1u : 0u);
    if (c.offered) {
      // The last field is false for a build-tree copy: the update is still announced, but as one
      // that this copy cannot install.
      EXPECT_EQ(prompts->offers[0], (app::CompanionUpdateOffer{"1.3.0", "What is new in 1.3.0", !c.buildTreeCopy}));
      ASSERT_TRUE(prompts->answer(c.agree));
      // The answer only lets the work continue; the download and install need this second run of
      // the scheduler.
      scheduler.runUntilIdle();
    }
    const auto requests = server.requests();
    // The exact count also catches a second download of the same archive.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "1.3.0.tar"), c.archiveRequested ? 1 : 0);
    // Holds after success, refusal and failure alike, so no outcome may leave the driver stuck in
    // a check.
    EXPECT_TRUE(driver->canCheckForUpdates());

    std::set<std::string> versions;
    for (const auto& entry : fs::directory_iterator(install / "versions")) {
      versions.insert(entry.path().filename().string());
    }
    if (c.installed) {
      EXPECT_EQ(fs::read_symlink(install / "current"), "versions/1.3.0");
      EXPECT_EQ(testing::readFile(perUserCurrentExecutable(data)), "#!/bin/sh\necho 1.3.0\n");
      EXPECT_EQ(versions, (std::set<std::string>{"1.2.0", "1.3.0"}));
      EXPECT_EQ(relaunched, std::vector<std::string>{"1.3.0"});
    } else {
      EXPECT_EQ(fs::read_symlink(install / "current"), "versions/1.2.0");
      EXPECT_EQ(versions, std::set<std::string>{"1.2.0"}) << "nothing written";
      EXPECT_TRUE(relaunched.empty());
    }
    // Nothing lands anywhere else either, and the download leaves no file.
    EXPECT_FALSE(fs::exists(data / "x"));
    EXPECT_FALSE(fs::exists(home.path() / "x"));
    // The state folder may not exist when no download was begun, so its absence is accepted.
    if (fs::exists(home.path() / "state")) {
      EXPECT_TRUE(fs::is_empty(home.path() / "state/tandrel-companion"));
    }
  }

  testing::TestUpdateSigner signer_;
};

TEST_F(UpdateAgainstHttpsServerTest, AGoodFeedAndArchiveAreInstalledAfterConsent) { run({.what = "good"}); }

TEST_F(UpdateAgainstHttpsServerTest, ATamperedFeedOrSignatureOffersNothing) {
  run({.what = "feed byte",
       .tamper = [](const fs::path& www) { flipByte(www / "feed.xml", 200); },
       .offered = false,
       .archiveRequested = false,
       .installed = false});
  run({.what = "signature byte",
       .tamper = [](const fs::path& www) { flipByte(www / "feed.xml.sig", 5); },
       .offered = false,
       .archiveRequested = false,
       .installed = false});
  run({.what = "the previous signed feed replayed",
       .replayOldFeed = true,
       .offered = false,
       .archiveRequested = false,
       .installed = false});
}

TEST_F(UpdateAgainstHttpsServerTest, ABadArchiveIsRefusedWithNothingWritten) {
  // A ustar entry has a 512-byte header, and the default script's 21 bytes end at byte 532. Byte
  // 600 is therefore padding: the unpacked program would be identical, and the hash has to catch
  // the change.
  run({.what = "archive byte",
       .tamper = [](const fs::path& www) { flipByte(www / "1.3.0.tar", 600); },
       .installed = false});
  // 1024 bytes still hold the header and the one data block, so the entry itself is whole; the cut
  // shows against the length and hash in the signed feed.
  run({.what = "archive cut short",
       .tamper = [](const fs::path& www) { fs::resize_file(www / "1.3.0.tar", 1024); },
       .installed = false});
  // The feed is signed with the true length and hash of each of these archives, so the download
  // passes and the refusal has to come from reading the entries.
  for (const char* entries : {
           R"([{"name":"bin/tandrel-companion","mode":"755","data":"x"},{"name":"../x","data":"out"}])",
           R"([{"name":"bin/tandrel-companion","mode":"755","data":"x"},{"name":"/abs","data":"out"}])",
           R"([{"name":"bin/tandrel-companion","type":"symlink","link":"/bin/sh"}])",
           R"([{"name":"bin/tandrel-companion","mode":"755","data":"x"},{"name":"h","type":"hardlink","link":"bin/tandrel-companion"}])",
           R"([{"name":"bin/tandrel-companion","mode":"755","data":"x"},{"name":"dev","type":"chardev"}])",
           R"([{"name":"bin/tandrel-companion","mode":"4755","data":"x"}])",
       }) {
    SCOPED_TRACE(entries);
    run({.what = "unsafe archive entry", .archiveEntries = entries, .installed = false});
  }
}

TEST_F(UpdateAgainstHttpsServerTest, DecliningOrABuildTreeCopyDownloadsNothing) {
  run({.what = "declined", .agree = false, .archiveRequested = false, .installed = false});
  // Agreement stays at its default of true, so even a yes must not start a download for this copy.
  run({.what = "build-tree copy", .buildTreeCopy = true, .archiveRequested = false, .installed = false});
}

}  // namespace
}  // namespace tandrel::platform
