/*
 * Checks prepareStateFolder against a real temporary directory. One test creates new folders from
 * several spellings of the same path and reads back their mode; the other passes in a folder and a
 * file that already exist.
 */
#include "harness/harness_state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

mode_t permissions(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  // st_mode also holds the file type, so a 0700 folder reads as 040700 until the mask removes it.
  return status.st_mode & 07777;
}

TEST(HarnessStateFolder, ANewFolderIsPrivateHoweverItIsSpelled) {
  TempDir temp;
  const std::string base = temp.path().string();
  struct Case {
    const char* name;
    std::string argument;
    std::filesystem::path folder;
  } cases[] = {
      {"plain", base + "/a/state", temp.path() / "a" / "state"},
      {"trailing slash", base + "/b/state/", temp.path() / "b" / "state"},
      {"trailing dot", base + "/c/state/.", temp.path() / "c" / "state"},
      {"doubled slashes", base + "/d//state//", temp.path() / "d" / "state"},
  };
  // Each case has its own parent (a to d), so no case finds a folder made by an earlier one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = prepareStateFolder(c.argument);
    ASSERT_TRUE(paths) << paths.error();
    EXPECT_EQ(permissions(c.folder), 0700u);
    EXPECT_EQ(paths->defaultsFile, c.folder / "defaults.json");
    EXPECT_EQ(paths->secretsFolder, c.folder / "secrets");
  }
}

TEST(HarnessStateFolder, AnExistingFolderIsUsedAsItIsAndAFileIsRefused) {
  TempDir temp;
  const auto existing = temp.path() / "existing";
  // The umask shapes the mode create_directory gives, so chmod fixes it at 0750, which differs
  // from 0700 and would reveal a reset.
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0750);
  ASSERT_TRUE(prepareStateFolder(existing));
  EXPECT_EQ(permissions(existing), 0750u);

  const auto file = temp.path() / "file";
  std::ofstream(file) << "x";
  auto refused = prepareStateFolder(file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("is not a folder"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace tandrel::testing
