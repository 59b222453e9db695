// An update ends as the app's does: a process of its own installs the new
// version from the loopback HTTPS server, rewrites its autostart entry,
// relaunches and quits; the version that starts is the new one, through
// `current`.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/autostart/system_companion_launch_at_login_service.h"
#include "platform/update/linux_companion_update_driver.h"
#include "support/update_test_peers.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;

// The test process serves and signs the files, while a child process does the updating. The proof
// comes from what that child and the relaunched version leave on disk.
TEST(UpdateRelaunch, TheNewVersionStartsThroughCurrentAfterTheOldOneQuit) {
  if (!testing::hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
  testing::TestUpdateServer server;
  ASSERT_TRUE(server.started());
  testing::TestUpdateSigner signer;
  ASSERT_TRUE(signer.valid());
  testing::TempDir home;
  const fs::path data = home.path() / "data";
  const fs::path oldExecutable = data / "tandrel-companion/versions/1.2.0/bin/tandrel-companion";
  fs::create_directories(oldExecutable.parent_path());
  std::ofstream(oldExecutable) << "#!/bin/sh\n";
  fs::permissions(oldExecutable, fs::perms::owner_all);
  fs::create_symlink("versions/1.2.0", data / "tandrel-companion/current");
  const fs::path autostartFolder = home.path() / "autostart";
  // Registered with the versioned path and not through `current`, so the last check passes only if
  // the update rewrote the entry.
  autostart::SystemCompanionLaunchAtLoginService entry(autostartFolder, oldExecutable.string());
  ASSERT_TRUE(entry.registerLoginItem());

  const fs::path www = server.root();
  // The new version is a script that writes its number and `$0` to the marker. `$0` is the path it
  // was started by, which shows whether the launch went through `current`. The archive must exist
  // before the feed, which quotes its size and hash.
  ASSERT_TRUE(testing::writeUstar(
      www / "1.3.0.tar",
      R"([{"name":"bin/tandrel-companion","mode":"755","data":"#!/bin/sh\necho \"1.3.0 $0\" > \"$TANDREL_TEST_MARKER\"\n"}])"));
  std::ofstream(www / "feed.xml") << "<rss><channel><item><version>1.3.0</version><description>New</description>"
                                     "<enclosure url=\"" + server.url("1.3.0.tar") + "\" length=\"" +
                                         std::to_string(fs::file_size(www / "1.3.0.tar")) + "\" sha256=\"" +
                                         testing::sha256Hex(www / "1.3.0.tar") + "\"/></item></channel></rss>";
  ASSERT_TRUE(signer.sign(www / "feed.xml"));

  const fs::path marker = home.path() / "started";
  std::string output;
  // The marker variable is set for the child alone, and the relaunched script has to inherit it
  // from there. The arguments stand in single quotes, so none of them may contain one.
  const int status = testing::runShell(
      "TANDREL_TEST_MARKER='" + marker.string() + "' '" + TANDREL_UPDATE_SUBJECT + "' install '" +
          server.url("feed.xml") + "' '" + signer.publicKeyBase64() + "' '" + server.caFile().string() + "' '" +
          data.string() + "' '" + (home.path() / "state").string() + "' '" + autostartFolder.string() + "'",
      &output);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "offered 1 quit 1\n");

  // The new version runs on its own, and the child may exit before it has started, so the marker
  // is polled every 50 ms for up to 10 seconds. If it never appears, the loop ends and the
  // comparison below fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testing::readFile(marker), "1.3.0 " + perUserCurrentExecutable(data).string() + "\n");
  EXPECT_EQ(fs::read_symlink(data / "tandrel-companion/current"), "versions/1.3.0");
  const std::string autostartEntry = testing::readFile(entry.entryPath());
  EXPECT_NE(autostartEntry.find(perUserCurrentExecutable(data).string()), std::string::npos) << autostartEntry;
}

}  // namespace
}  // namespace tandrel::platform
