/*
 * Checks namesInFolder on real temporary folders: it lists the entries behind an open descriptor,
 * which remains the caller's to close, and reports failure as an errno value.
 */
#include "base/folder_names.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "support/test_environment.h"

namespace tandrel::base {
namespace {

// The order of directory entries is up to the file system, so a listing is sorted before it is
// compared.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Read twice through one descriptor: the second listing is whole although
// the first moved the offset they share; the descriptor stays usable.
TEST(FolderNames, ListsEveryNameButTheDotsAgainAndAgain) {
  testing::TempDir temp;
  // The unnamed stream creates an empty file and closes it at the end of the statement.
  std::ofstream(temp.path() / "a");
  std::ofstream(temp.path() / ".hidden");
  std::filesystem::create_directory(temp.path() / "folder");
  // The target does not exist, so the link can be listed only by its own name, without being
  // followed.
  std::filesystem::create_symlink("/nonexistent", temp.path() / "link");
  const UniqueFd folder(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  const std::vector<std::string> expected{".hidden", "a", "folder", "link"};
  for (int reading = 0; reading < 2; ++reading) {
    auto names = namesInFolder(folder.get());
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(sorted(*names), expected) << "reading " << reading;
  }
  // F_GETFD fails on a closed descriptor, so this shows that the listing did not close it.
  EXPECT_GE(::fcntl(folder.get(), F_GETFD), 0);
}

TEST(FolderNames, ADescriptorThatIsNoFolderIsItsError) {
  testing::TempDir temp;
  std::ofstream(temp.path() / "file");
  // Without O_DIRECTORY the open itself succeeds on a plain file, which leaves the error to
  // namesInFolder.
  const UniqueFd file(::open((temp.path() / "file").c_str(), O_RDONLY | O_CLOEXEC));
  auto names = namesInFolder(file.get());
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error(), ENOTDIR);
  EXPECT_EQ(namesInFolder(-1).error(), EBADF);
}

}  // namespace
}  // namespace tandrel::base
