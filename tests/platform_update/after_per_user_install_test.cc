/*
 * Runs the step that follows a finished per-user update once for each of three cases, with a
 * temporary data home holding version 1.2.0 and a temporary autostart folder. The relaunch and
 * quit actions are lambdas that record their calls, so the test process neither starts a program
 * nor ends. The case table sets whether an autostart entry exists beforehand and what the relaunch
 * reports.
 */
#include "platform/update/after_per_user_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/autostart/system_companion_launch_at_login_service.h"
#include "platform/update/linux_companion_update_driver.h"
#include "support/test_environment.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(AfterPerUserInstall, RewritesARegisteredEntryRelaunchesThroughCurrentAndQuits) {
  const struct {
    const char* what;
    bool registered;
    bool relaunchStarts;
  } cases[] = {
      {"registered", true, true},
      {"not registered", false, true},
      {"relaunch cannot start", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    const fs::path autostartFolder = dir.path() / "autostart";
    const fs::path oldExecutable = data / "tandrel-companion/versions/1.2.0/bin/tandrel-companion";
    fs::create_directories(oldExecutable.parent_path());
    std::ofstream(oldExecutable) << "old";
    fs::permissions(oldExecutable, fs::perms::owner_all);
    autostart::SystemCompanionLaunchAtLoginService oldEntry(autostartFolder, oldExecutable.string());
    // Without registration no entry exists, so the last check can tell a rewrite from an entry the
    // user never asked for.
    if (c.registered) {
      ASSERT_TRUE(oldEntry.registerLoginItem());
    }

    std::vector<fs::path> relaunched;
    int quits = 0;
    auto after = makeAfterPerUserInstall(
        {.dataHome = data,
         .autostartFolder = autostartFolder,
         .relaunch = [&](const fs::path& executable) {
           relaunched.push_back(executable);
           return c.relaunchStarts;
         },
         .quit = [&] { ++quits; }});
    after("1.3.0");

    EXPECT_EQ(relaunched, std::vector<fs::path>{perUserCurrentExecutable(data)});
    // A relaunch that returns false must leave quits at 0; otherwise the old app would end with
    // nothing to take its place.
    EXPECT_EQ(quits, c.relaunchStarts ? 1 : 0);
    const std::string entry = testing::readFile(oldEntry.entryPath());
    if (c.registered) {
      // The entry was registered with the versions/1.2.0 path, so finding `current` proves it was
      // rewritten.
      EXPECT_NE(entry.find("tandrel-companion/current/bin/tandrel-companion"), std::string::npos) << entry;
      EXPECT_EQ(entry.find("versions/1.2.0"), std::string::npos) << entry;
    } else {
      EXPECT_FALSE(fs::exists(oldEntry.entryPath()));
    }
  }
}

}  // namespace
}  // namespace tandrel::platform
