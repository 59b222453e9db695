/*
 * Builds small ustar archives from JSON descriptions, unpacks them through two file descriptors
 * into a target folder, and checks both what appears there and what must not. Each test has a
 * temporary folder of its own with the archive a.tar beside the target out/1.2.0, so an entry that
 * climbs out with ".." lands where the fixture's listing of the surroundings finds it. Well-formed
 * input is checked by content and mode, bad entries and damaged archives by their refusal, and a
 * link planted in the target by the folder it points to staying empty.
 */
#include "platform/update/ustar_unpacker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/unique_fd.h"
#include "support/update_test_peers.h"

namespace tandrel::platform {
namespace {

namespace fs = std::filesystem;

class UstarUnpackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::hasUpdatePeers()) GTEST_SKIP() << "needs openssl and python3";
    fs::create_directories(target());
  }
  fs::path target() const { return dir_.path() / "out" / "1.2.0"; }

  // The target has to exist before this call, because opening it with O_DIRECTORY does not create
  // it; a test that clears the folder makes it again first. Both descriptors close on return.
  base::Expected<void, UstarError> unpack(const std::string& entries) {
    const auto archive = dir_.path() / "a.tar";
    EXPECT_TRUE(testing::writeUstar(archive, entries));
    base::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd folder(::open(target().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return unpackUstar(in.get(), folder.get());
  }

  // Every entry below the test's folder, to show nothing landed outside.
  std::vector<std::string> everythingOutsideTarget() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
      const auto relative = entry.path().lexically_relative(dir_.path()).string();
      // rfind with position 0 can match only at the start, so it works as a prefix test:
      // "out/1.2.0/bin" is left out, while "out/x" is reported.
      if (relative == "a.tar" || relative == "out" || relative.rfind("out/1.2.0", 0) == 0) continue;
      found.push_back(relative);
    }
    return found;
  }

  testing::TempDir dir_;
};

TEST_F(UstarUnpackerTest, UnpacksFilesAndFoldersWithSafeModes) {
  // "share/doc/README" comes without entries for its folders, so the unpacker has to make the
  // parents itself.
  const auto result = unpack(R"([{"name":"bin","type":"dir","mode":"700"},
      {"name":"bin/tandrel-companion","mode":"777","data":"#!/bin/sh\n"},
      {"name":"share/doc/README","mode":"600","data":"hello"}])");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(testing::readFile(target() / "bin/tandrel-companion"), "#!/bin/sh\n");
  EXPECT_EQ(testing::readFile(target() / "share/doc/README"), "hello");
  struct stat status {};
  ASSERT_EQ(::stat((target() / "bin/tandrel-companion").c_str(), &status), 0);
  // The mask 07777 also covers the set-uid, set-gid and sticky bits, so one left on would fail the
  // comparison. The archive's modes are not copied: 0777 becomes 0755, and the 0600 file below is
  // widened to 0644.
  EXPECT_EQ(status.st_mode & 07777, 0755u) << "group and world write are dropped";
  ASSERT_EQ(::stat((target() / "share/doc/README").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((target() / "bin").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);
}

TEST_F(UstarUnpackerTest, RefusesTheWholeArchiveAtTheFirstBadEntry) {
  const std::string good = R"({"name":"bin/tandrel-companion","mode":"755","data":"ok"})";
  const struct {
    const char* what;
    std::string bad;
  } cases[] = {
      {"parent component", R"({"name":"../x","data":"escaped"})"},
      {"parent inside", R"({"name":"bin/../../x","data":"escaped"})"},
      {"absolute name", R"({"name":"/tmp/abs","data":"escaped"})"},
      {"symbolic link", R"({"name":"link","type":"symlink","link":"/etc"})"},
      {"hard link", R"({"name":"hard","type":"hardlink","link":"bin/tandrel-companion"})"},
      {"device node", R"({"name":"null","type":"chardev"})"},
      {"fifo", R"({"name":"pipe","type":"fifo"})"},
      {"set-uid file", R"({"name":"bin/su","mode":"4755","data":"x"})"},
      {"set-gid file", R"({"name":"bin/sg","mode":"2755","data":"x"})"},
      {"name given twice", R"({"name":"bin/tandrel-companion","data":"again"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good entry of the case before may still be here; an empty target means that a refusal
    // comes from this case's archive alone.
    fs::remove_all(target());
    fs::create_directories(target());
    const auto result = unpack("[" + good + "," + c.bad + R"(,{"name":"after","data":"never"}])");
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_FALSE(fs::exists(target() / "after")) << "nothing after the bad entry is written";
    EXPECT_EQ(everythingOutsideTarget(), std::vector<std::string>{});
  }
}

TEST_F(UstarUnpackerTest, RefusesMalformedArchives) {
  const auto archive = dir_.path() / "a.tar";
  ASSERT_TRUE(testing::writeUstar(archive, R"([{"name":"f","data":"0123456789"}])"));
  // One header block of 512 bytes, then the ten data bytes padded to a second block, then the end
  // marker. Hence 1024 bytes stop just before the marker, and 515 bytes leave three bytes of data.
  // Byte 1 lies in the name field, so flipping a bit there makes the stored checksum wrong; byte
  // 257 is the first of the "ustar" magic.
  const std::string bytes = testing::readFile(archive);
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"no end marker", bytes.substr(0, 1024)},
      {"cut inside the data", bytes.substr(0, 515)},
      {"checksum", [&] { auto b = bytes; b[1] ^= 1; return b; }()},
      {"not ustar", [&] { auto b = bytes; b[257] = 'X'; return b; }()},
      {"only the end marker", std::string(1024, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << c.content;
    base::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    base::UniqueFd folder(::open(target().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::remove(target() / "f");
    EXPECT_FALSE(unpackUstar(in.get(), folder.get()));
  }
}

TEST_F(UstarUnpackerTest, DoesNotFollowALinkPlacedInTheTarget) {
  fs::create_directories(dir_.path() / "elsewhere");
  // Here "bin" is a link before unpacking starts, so following it would put the file in
  // "elsewhere".
  fs::create_directory_symlink(dir_.path() / "elsewhere", target() / "bin");
  EXPECT_FALSE(unpack(R"([{"name":"bin/tandrel-companion","data":"x"}])"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "elsewhere"));
}

}  // namespace
}  // namespace tandrel::platform
