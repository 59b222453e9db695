/*
 * Tests the service that registers the companion to open at login by writing a desktop entry, from
 * registration and status to removal, failures and the choice of folder. The tests share helpers
 * that place the entry below a temporary folder used as the configuration home. One test passes
 * the entry through desktop-file-validate and systemd's own generator, then reads the program back
 * out of the generated unit to compare it with the registered path.
 */
#include "platform/autostart/system_companion_launch_at_login_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/companion_launch_at_login_controller.h"
#include "support/scoped_environment.h"
#include "support/test_environment.h"

namespace tandrel::platform::autostart {
namespace {

namespace fs = std::filesystem;
using testing::shellQuoted;

// Goes into the shell command unquoted, so it must hold no blanks or shell characters.
constexpr const char* kGenerator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

// An executable at `path` (a copy of /bin/true).
void installExecutable(const fs::path& path) {
  // The mode is set outright instead of being left to the copy, so the owner can run and overwrite
  // the file.
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/true", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

// The program of an ExecStart= line as systemd reads it: the ":" prefix
// dropped, one word in double quotes with C escapes, "$$" for "$" and "%%"
// for "%".
std::optional<std::string> execStartProgram(const std::string& unit) {
  std::istringstream lines(unit);
  std::string line;
  while (std::getline(lines, line)) {
    // The first ExecStart= line decides; the prefix is 10 characters long, hence the substr below.
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::string_view value = std::string_view(line).substr(10);
    while (!value.empty() && (value[0] == ':' || value[0] == '-' || value[0] == '@')) value.remove_prefix(1);
    std::string program;
    // A quoted word starts after its quote and runs to the next bare quote; an unquoted one ends
    // at a blank.
    const bool quoted = !value.empty() && value[0] == '"';
    for (std::size_t i = quoted ? 1 : 0; i < value.size(); ++i) {
      const char c = value[i];
      if (quoted ? c == '"' : c == ' ') break;
      // The character after a backslash is taken as it stands and stepped over, so \" adds a quote
      // without ending the word.
      if (c == '\\' && i + 1 < value.size()) {
        program += value[++i];
      } else if ((c == '$' || c == '%') && i + 1 < value.size() && value[i + 1] == c) {
        // One of the pair is added and its twin skipped: "$$HOME" reads as "$HOME". A single $ or
        // % falls through and is kept.
        program += c;
        ++i;
      } else {
        program += c;
      }
    }
    return program;
  }
  return std::nullopt;
}

class LaunchAtLoginServiceTest : public ::testing::Test {
 protected:
  fs::path config() const { return folder_.path() / "config"; }
  fs::path autostart() const { return config() / "autostart"; }
  fs::path entry() const { return autostart() / kAutostartEntryName; }
  void writeEntry(const std::string& text) const {
    fs::create_directories(autostart());
    std::ofstream(entry()) << text;
  }

  // Runs the session's generator over our autostart folder only; the unit it
  // wrote, if any.
  std::optional<std::string> generatedUnit() const {
    // Emptied on each call, or a unit from an earlier run would pass for one made now.
    const fs::path out = folder_.path() / "units";
    fs::remove_all(out);
    fs::create_directories(out);
    // XDG_CONFIG_DIRS names a folder that is not created, which keeps the system's autostart
    // entries out. The generator takes three output folders; all three are the same here, so the
    // unit is found whichever it picks.
    const std::string command = "XDG_CONFIG_HOME=" + shellQuoted(config().string()) +
                                " XDG_CONFIG_DIRS=" + shellQuoted((folder_.path() / "none").string()) + " " +
                                kGenerator + " " + shellQuoted(out.string()) + " " + shellQuoted(out.string()) +
                                " " + shellQuoted(out.string()) + " 2>/dev/null";
    // Success is expected even when the generator refuses an entry; a refusal shows as a missing
    // unit, which gives nullopt below.
    EXPECT_EQ(testing::runShell(command), 0);
    // The generator derives this name from the entry's file name, so it has to change along with
    // kAutostartEntryName.
    const fs::path unit = out / "app-com.quillfen.tandrel.companion@autostart.service";
    if (!fs::exists(unit)) return std::nullopt;
    return testing::readFile(unit);
  }

  testing::TempDir folder_;
};

TEST_F(LaunchAtLoginServiceTest, DebiansParsersStartExactlyTheRegisteredPath) {
  TANDREL_REQUIRE_TOOL("desktop-file-validate");
  TANDREL_REQUIRE_TOOL(kGenerator);
  // Blanks, quotes, $ and backticks are each treated differently by the quoting; the last name
  // mixes them.
  for (const char* folderName : {"Tandrel Companion", "with \"quotes\"", "dollar $HOME", "back `tick`",
                                 "all of \" $ ` and 'single'"}) {
    SCOPED_TRACE(folderName);
    const fs::path executable = folder_.path() / "install" / folderName / "tandrel-companion";
    installExecutable(executable);
    SystemCompanionLaunchAtLoginService service(autostart(), executable.string());
    ASSERT_TRUE(service.registerLoginItem());
    EXPECT_EQ(service.status(), 1);

    std::string output;
    EXPECT_EQ(testing::runShell("desktop-file-validate " + shellQuoted(entry().string()) + " 2>&1", &output), 0)
        << output << testing::readFile(entry());
    auto unit = generatedUnit();
    ASSERT_TRUE(unit) << testing::readFile(entry());
    EXPECT_EQ(execStartProgram(*unit), executable.string()) << *unit;

    // The entry stays while its program goes, which must read as notFound and not as switched off.
    fs::remove(executable);
    auto controller = app::CompanionLaunchAtLoginController::create(
        std::make_shared<SystemCompanionLaunchAtLoginService>(autostart(), executable.string()));
    controller->refresh();
    EXPECT_EQ(controller->status().value(), app::CompanionLaunchAtLoginStatus::notFound);
    EXPECT_EQ(generatedUnit(), std::nullopt) << "the generator refuses a missing program too";
  }
}

TEST_F(LaunchAtLoginServiceTest, StatusOfTheEntryFile) {
  const fs::path executable = folder_.path() / "bin" / "tandrel-companion";
  installExecutable(executable);
  // Unquoted, unlike what the service writes; this relies on the temporary path having no blank or
  // reserved character.
  const std::string exec = "Exec=" + executable.string() + "\n";
  const std::string head = "[Desktop Entry]\nType=Application\nName=Tandrel Companion\n";
  struct Case {
    const char* description;
    std::optional<std::string> text;  // none: no file
    std::int64_t status;
  };
  // Status 1 needs a [Desktop Entry] group with a readable Exec, an existing program and nothing
  // switching it off. An entry whose program is gone gives 3. The rest give 0, including an Exec
  // with a bad escape, since no program can be read from it.
  const Case cases[] = {
      {"no file", std::nullopt, 0},
      {"enabled", head + exec, 1},
      {"enabled, keys spaced and commented", "# ours\n[Desktop Entry]\nExec = " + executable.string() + "\n", 1},
      {"Hidden=true", head + exec + "Hidden=true\n", 0},
      {"Hidden=false", head + exec + "Hidden=false\n", 1},
      {"autostart switched off", head + exec + "X-GNOME-Autostart-enabled=false\n", 0},
      {"program gone", head + "Exec=" + (folder_.path() / "gone").string() + "\n", 3},
      {"program gone, quoted", head + "Exec=\"" + (folder_.path() / "gone").string() + "\" --x\n", 3},
      {"no Exec", head, 0},
      {"not a desktop entry", "just some text\n", 0},
      {"another group first", "[Other]\nExec=" + executable.string() + "\n", 0},
      {"bad escape", head + "Exec=\"/opt/\\q\"\n", 0},
      {"empty file", "", 0},
  };
  // One service serves all cases, so status() has to follow the file as it changes and not
  // remember an earlier answer.
  SystemCompanionLaunchAtLoginService service(autostart(), executable.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Clears the previous case's entry, which "no file" depends on; removing a file that does not
    // exist is no error.
    fs::remove(entry());
    if (c.text) writeEntry(*c.text);
    EXPECT_EQ(service.status(), c.status);
  }
}

TEST_F(LaunchAtLoginServiceTest, RegisterReplacesAndUnregisterDeletes) {
  const fs::path executable = folder_.path() / "bin" / "tandrel-companion";
  installExecutable(executable);
  SystemCompanionLaunchAtLoginService service(autostart(), executable.string());
  // An entry that is switched off and points elsewhere: registering must replace it whole, since a
  // Hidden=true left behind would keep the status at 0.
  writeEntry("[Desktop Entry]\nExec=/elsewhere\nHidden=true\n");
  ASSERT_TRUE(service.registerLoginItem());
  // Registering over its own entry must succeed as well.
  ASSERT_TRUE(service.registerLoginItem());
  EXPECT_EQ(service.status(), 1);
  const std::string text = testing::readFile(entry());
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"" + executable.string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.quillfen.tandrel.companion\n"), std::string::npos) << "the launcher's icon: " << text;
  EXPECT_EQ(std::distance(fs::directory_iterator(autostart()), fs::directory_iterator()), 1)
      << "no temporary file left";

  // Nothing here waits, so both callbacks must have run by the final check for the count to reach
  // 2.
  int completions = 0;
  service.unregister([&](auto result) {
    EXPECT_TRUE(result);
    ++completions;
  });
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(service.status(), 0);
  service.unregister([&](auto result) {
    EXPECT_TRUE(result) << "nothing to delete is no error";
    ++completions;
  });
  EXPECT_EQ(completions, 2);
}

TEST_F(LaunchAtLoginServiceTest, FailuresAreReportedAndLeaveNoEntry) {
  struct Case {
    const char* description;
    std::string executable;
    const char* message;
  };
  // The first two paths hold characters that desktopEntryExecValue refuses; the empty one has a
  // message of its own.
  const Case cases[] = {
      {"percent", (folder_.path() / "100%" / "tandrel-companion").string(), "cannot open at login from a path"},
      {"backslash", (folder_.path() / "a\\b" / "tandrel-companion").string(), "cannot open at login from a path"},
      {"no executable", "", "cannot be found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    SystemCompanionLaunchAtLoginService service(autostart(), c.executable);
    auto result = service.registerLoginItem();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().localizedDescription.find(c.message), std::string::npos)
        << result.error().localizedDescription;
    EXPECT_FALSE(fs::exists(entry()));
  }

  // A folder that cannot be written.
  fs::create_directories(autostart());
  // Without the write bit the folder can still be listed and entered, but no file can be created
  // in it.
  fs::permissions(autostart(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // Root is not held back by mode bits, so the check is left out where the folder stays writable.
  if (::access(autostart().c_str(), W_OK) != 0) {
    // This path has nothing to refuse in it, so the failure has to come from the folder, which the
    // message must name.
    SystemCompanionLaunchAtLoginService service(autostart(), "/bin/true");
    auto result = service.registerLoginItem();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().localizedDescription.find(autostart().string()), std::string::npos)
        << result.error().localizedDescription;
  }
  // Gives the write bit back so that the folder's contents can be deleted again.
  fs::permissions(autostart(), fs::perms::owner_all, fs::perm_options::replace);
}

TEST_F(LaunchAtLoginServiceTest, TheStandardFolderFollowsXdgConfigHome) {
  testing::ScopedEnvironment configHome("XDG_CONFIG_HOME", config().c_str());
  EXPECT_EQ(SystemCompanionLaunchAtLoginService::standardAutostartFolder(), autostart());
  EXPECT_EQ(SystemCompanionLaunchAtLoginService::forThisProcess().entryPath(), entry());
  // The XDG rules have relative paths ignored, so the folder must come from the default instead.
  // The checks look at the last two path parts alone and so do not depend on the home folder of
  // whoever runs the test.
  configHome.set("relative/ignored");
  EXPECT_EQ(SystemCompanionLaunchAtLoginService::standardAutostartFolder().filename(), "autostart");
  EXPECT_NE(SystemCompanionLaunchAtLoginService::standardAutostartFolder().parent_path().filename(), "ignored");
}

}  // namespace
}  // namespace tandrel::platform::autostart
