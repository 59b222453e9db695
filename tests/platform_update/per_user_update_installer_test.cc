/*
 * Checks how an archive is unpacked into a per-user install, laid out as one folder per version
 * plus a `current` symlink to one of them. The fixture builds that layout, and its install()
 * writes an archive from a JSON list of entries and gives the open descriptor to a new installer.
 * The tests then compare folder listings and the link's target after accepted and refused
 * archives. A separate test, on a tree of its own, checks which executable paths count as a
 * per-user install.
 */
#include "platform/update/per_user_update_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "support/update_test_peers.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names go into a set. Hidden entries are listed
// too, which lets a leftover staging file show up in a comparison.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

class PerUserUpdateInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
    // Three versions make the clean-up visible: after 1.3.0 is installed, 1.0.0 and 1.1.0 must be
    // gone while 1.2.0 stays as the previous one.
    for (const char* version : {"1.0.0", "1.1.0", "1.2.0"}) {
      fs::create_directories(root() / "versions" / version / "bin");
    }
    // A relative target is resolved from the link's own folder, so this leads to versions/1.2.0
    // below root().
    fs::create_symlink("versions/1.2.0", root() / "current");
  }
  fs::path root() const { return dir_.path() / "data" / "tandrel-companion"; }
  fs::path state() const { return dir_.path() / "state" / "tandrel-companion"; }

  // Every call overwrites the same a.tar. The descriptor is owned here and closes on return, after
  // the installer has finished with it. The archive check is an EXPECT because a fatal assertion
  // cannot be used in a function that returns a value.
  base::Expected<void, app::CompanionUpdateError> install(const std::string& version, const std::string& entries) {
    const auto archive = dir_.path() / "a.tar";
    EXPECT_TRUE(testing::writeUstar(archive, entries));
    base::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    return PerUserUpdateInstaller(root(), state()).install(version, in.get());
  }

  testing::TempDir dir_;
};

TEST_F(PerUserUpdateInstallerTest, SwitchesCurrentAndKeepsOnlyTheNewAndThePreviousVersion) {
  const auto done = install("1.3.0", R"([{"name":"bin/tandrel-companion","mode":"755","data":"new"}])");
  ASSERT_TRUE(done) << done.error().message;
  // read_symlink gives the stored text without following it, so an absolute target would fail even
  // if it led to the right folder.
  EXPECT_EQ(fs::read_symlink(root() / "current"), "versions/1.3.0") << "a relative link, so the folder can move";
  EXPECT_EQ(testing::readFile(root() / "current/bin/tandrel-companion"), "new");
  EXPECT_EQ(namesIn(root() / "versions"), (std::set<std::string>{"1.2.0", "1.3.0"}));
  EXPECT_EQ(namesIn(root()), (std::set<std::string>{"current", "versions"})) << "no staged link left";
}

TEST_F(PerUserUpdateInstallerTest, ARefusedArchiveLeavesTheInstallAsItWas) {
  // The cases share one install, and the state is compared after each, so whatever a refused
  // archive left behind is reported under the case that caused it.
  const struct {
    const char* what;
    std::string version;
    std::string entries;
  } cases[] = {
      {"escaping name", "1.3.0", R"([{"name":"bin/tandrel-companion","mode":"755","data":"x"},{"name":"../../x"}])"},
      {"link", "1.3.0", R"([{"name":"bin/tandrel-companion","type":"symlink","link":"/bin/sh"}])"},
      {"no executable", "1.3.0", R"([{"name":"README","data":"x"}])"},
      {"executable not executable", "1.3.0", R"([{"name":"bin/tandrel-companion","mode":"644","data":"x"}])"},
      {"the running version", "1.2.0", R"([{"name":"bin/tandrel-companion","mode":"755","data":"x"}])"},
      {"a version that is no folder name", "../1.3", R"([{"name":"bin/tandrel-companion","mode":"755"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(install(c.version, c.entries));
    EXPECT_EQ(fs::read_symlink(root() / "current"), "versions/1.2.0");
    EXPECT_EQ(namesIn(root() / "versions"), (std::set<std::string>{"1.0.0", "1.1.0", "1.2.0"}))
        << "the half-filled folder is removed";
    EXPECT_FALSE(fs::exists(dir_.path() / "data" / "x"));
    EXPECT_FALSE(fs::exists(dir_.path() / "x"));
  }
}

TEST_F(PerUserUpdateInstallerTest, TheDownloadFileIsPrivateAndUnnamed) {
  auto file = PerUserUpdateInstaller(root(), state()).createDownloadFile();
  ASSERT_TRUE(file) << file.error().message;
  struct stat status {};
  ASSERT_EQ(::fstat(file->get(), &status), 0);
  // The mask drops the file type bits and keeps the permissions; 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The file is still open at this point, so an empty folder shows that it has no name. is_empty
  // throws for a missing path, so the state folder must also have been created.
  EXPECT_TRUE(fs::is_empty(state()));
}

TEST(PerUserInstallRoot, OnlyAVersionFolderBelowTheDataHomeIsAPerUserInstall) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  fs::create_directories(data / "tandrel-companion/versions/1.2.0/bin");
  fs::create_directories(data / "tandrel-companion/versions/junk/bin");
  fs::create_directories(dir.path() / "build");
  // These files really exist, so the junk folder and the build tree are refused for where they lie
  // and not because nothing is there.
  for (const auto& file : {data / "tandrel-companion/versions/1.2.0/bin/tandrel-companion",
                           data / "tandrel-companion/versions/junk/bin/tandrel-companion",
                           dir.path() / "build/tandrel-companion"}) {
    testing::runShell("touch '" + file.string() + "'");
  }
  fs::create_symlink("versions/1.2.0", data / "tandrel-companion/current");
  const struct {
    const char* what;
    fs::path executable;
    bool perUser;
  } cases[] = {
      {"through current", data / "tandrel-companion/current/bin/tandrel-companion", true},
      {"a version folder", data / "tandrel-companion/versions/1.2.0/bin/tandrel-companion", true},
      {"a folder that is no version", data / "tandrel-companion/versions/junk/bin/tandrel-companion", false},
      {"a build tree", dir.path() / "build/tandrel-companion", false},
      {"a package", "/usr/bin/tandrel-companion", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(perUserInstallRoot(c.executable, data).has_value(), c.perUser);
  }
}

}  // namespace
}  // namespace tandrel::platform
