// What an upload's staging holds across prepares, restarts, devices, a
// moved transfers folder and deep trees.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_server_fixture.h"

namespace tandrel::testing {
namespace {

// Runs uploads through prepare, chunks and complete or cancel, and looks at the folders on the
// disk between the steps. An upload gathers its files in a folder named by its lowercase id plus
// ".partial", and they are found under the bare id once it completes. Replacing the fixture's
// transfers object while its folders stay plays the part of a restart. Several requests answer ok
// without having done anything, so the tests check the files as well as the replies.
std::string lowercase(const base::Uuid& id) { return files::asciiLowercase(id.text()); }

class UploadStagingTest : public FileServerTest {
 protected:
  std::filesystem::path staging(const base::Uuid& id) const { return incoming() / (lowercase(id) + ".partial"); }
  std::filesystem::path completed(const base::Uuid& id) const { return incoming() / lowercase(id); }

  // Gives the offset a prepare's reply accepts for an item, or -1 if the prepare failed or the
  // item is not listed, which keeps "absent" apart from an accepted offset of 0.
  std::int64_t acceptedOffset(const Outcome& plan, const base::Uuid& item) {
    EXPECT_TRUE(plan.ok()) << plan.error;
    if (!plan.ok()) return -1;
    const auto& offsets = plan.reply->at("acceptedOffsets");
    // The reply is a flat list, [id, offset, id, offset], so ids sit at the even places; the bound
    // i + 1 keeps the read of the offset inside the list.
    for (std::size_t i = 0; i + 1 < offsets.size(); i += 2) {
      if (offsets[i] == item.text()) return offsets[i + 1].get<std::int64_t>();
    }
    return -1;
  }
};

TEST_F(UploadStagingTest, APrepareDropsWhatItsManifestNoLongerHolds) {
  const auto id = base::Uuid::random();
  const std::string keepContent = "kept bytes";
  const std::string droppedContent(1000, 'd');
  Item keep = fileItem("docs/keep.bin", keepContent);
  Item dropped = fileItem("docs/dropped.bin", droppedContent);
  Item droppedFolder = folderItem("old");
  ASSERT_TRUE(prepare(prepareJson(manifestJson(id, "upload", {folderItem("docs"), keep, dropped, droppedFolder}))).ok());
  ASSERT_TRUE(send(chunkJson(id, dropped, 0, droppedContent.substr(0, 500))).ok());
  ASSERT_TRUE(send(chunkJson(id, keep, 0, keepContent.substr(0, 4))).ok());
  // Left in the staging folder by hand: a hidden file and a link to a file outside.
  writeFile(staging(id) / "docs" / ".hidden", "h");
  writeFile(temp.path() / "outside.txt", "outside");
  std::filesystem::create_symlink(temp.path() / "outside.txt", staging(id) / "docs" / "link");
  // "keep" is a file item; a folder of that name would not be.
  Item becameFolder = fileItem("old", "x");

  const base::Json manifest = manifestJson(id, "upload", {folderItem("docs"), keep, becameFolder});
  // The device claims 4 bytes of the kept file, which is just what was staged above.
  const auto plan = prepare(prepareJson(manifest, {{keep.id, 4}}));
  EXPECT_EQ(acceptedOffset(plan, keep.id), 4) << "items of the manifest resume";
  EXPECT_EQ(acceptedOffset(plan, becameFolder.id), 0);
  for (const char* name : {"docs/dropped.bin", "docs/.hidden", "docs/link"}) {
    SCOPED_TRACE(name);
    // symlink_status looks at the link itself. Plain exists would follow it to outside.txt and
    // report that file instead.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(staging(id) / name)));
  }
  // The first prepare had "old" as a folder. No chunk of the new item has been sent yet, so the
  // second prepare itself put a file in its place.
  EXPECT_TRUE(std::filesystem::is_regular_file(staging(id) / "old"));
  EXPECT_EQ(readFile(temp.path() / "outside.txt"), "outside") << "a link is removed, never followed";

  ASSERT_TRUE(send(chunkJson(id, keep, 4, keepContent.substr(4))).ok());
  ASSERT_TRUE(send(chunkJson(id, becameFolder, 0, "x")).ok());
  ASSERT_TRUE(complete(id, checksumOf(manifest)).ok());
  EXPECT_EQ(readFile(completed(id) / "docs" / "keep.bin"), keepContent);
  EXPECT_FALSE(std::filesystem::exists(completed(id) / "docs" / "dropped.bin"));
  // Counting all entries also catches leftovers that the checks by name would miss.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(completed(id))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3u) << "docs, docs/keep.bin and old";
}

TEST_F(UploadStagingTest, AnUploadStaysItsDevicesAfterARestart) {
  const auto id = base::Uuid::random();
  const std::string content = "abcdef";
  Item file = fileItem("a.txt", content);
  const base::Json manifest = manifestJson(id, "upload", {file});
  ASSERT_TRUE(prepare(prepareJson(manifest), kDeviceA).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 0, "abc"), kDeviceA).ok());

  // The new object works on the same folders, so the upload's owner has to be known from what the
  // disk holds.
  transfers = makeTransfers();
  // For the other device the transfer does not exist, restart or not.
  EXPECT_EQ(prepare(prepareJson(manifest, {{file.id, 3}}), kDeviceB).error, "Invalid transfer manifest.");
  // The reply is ok although nothing of this device's was there to cancel; that the staged file
  // survived is checked below.
  EXPECT_TRUE(cancel(id, kDeviceB).ok());
  // The other device now uses the same id for a download of its own, and cancelling that must not
  // reach the first device's staging.
  const auto download = manifestJson(id, "download", {fileItem("a.txt", "")});
  writeFile(shared() / "a.txt", "");
  ASSERT_TRUE(prepare(prepareJson(download), kDeviceB).ok()) << "an id of its own choosing";
  EXPECT_TRUE(cancel(id, kDeviceB).ok());
  EXPECT_EQ(readFile(staging(id) / "a.txt"), "abc") << "the other device deleted nothing";

  transfers = makeTransfers();
  EXPECT_EQ(acceptedOffset(prepare(prepareJson(manifest, {{file.id, 3}}), kDeviceA), file.id), 3);
  ASSERT_TRUE(send(chunkJson(id, file, 3, "def"), kDeviceA).ok());
  ASSERT_TRUE(complete(id, checksumOf(manifest), kDeviceA).ok());
  EXPECT_EQ(readFile(completed(id) / "a.txt"), content);
  std::size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(incoming())) {
    if (entry.path() != completed(id)) ++leftovers;
  }
  EXPECT_EQ(leftovers, 0u) << "no owner record outlives its upload";
}

TEST_F(UploadStagingTest, StagingWithoutAnOwnerIsStartedAfreshAndCancelledOnlyByItsDevice) {
  const auto id = base::Uuid::random();
  Item file = fileItem("a.txt", "abcdef");
  const base::Json manifest = manifestJson(id, "upload", {file});
  // Staged by hand, or by a version that kept no record: nobody's.
  ensureFolders();
  writeFile(staging(id) / "a.txt", "abc");
  writeFile(staging(id) / "stray.txt", "s");
  EXPECT_TRUE(cancel(id, kDeviceB).ok());
  EXPECT_TRUE(std::filesystem::exists(staging(id) / "a.txt")) << "nobody's staging is not cancelled";
  // The claim of 3 matches the 3 bytes lying there, yet the accepted offset is 0, because staging
  // without an owner is not resumed.
  EXPECT_EQ(acceptedOffset(prepare(prepareJson(manifest, {{file.id, 3}}), kDeviceA), file.id), 0);
  EXPECT_FALSE(std::filesystem::exists(staging(id) / "stray.txt"));
  ASSERT_TRUE(send(chunkJson(id, file, 0, "abc"), kDeviceA).ok());
  transfers = makeTransfers();
  // The prepare above made the staging device A's, and that has to hold for a new object too.
  EXPECT_TRUE(cancel(id, kDeviceB).ok());
  EXPECT_TRUE(std::filesystem::exists(staging(id) / "a.txt"));
  EXPECT_TRUE(cancel(id, kDeviceA).ok());
  EXPECT_FALSE(std::filesystem::exists(staging(id))) << "its own device cancels it after a restart";
}

TEST_F(UploadStagingTest, TheTransfersFolderIsFoundByItsPathAtEveryRequest) {
  const auto id = base::Uuid::random();
  const std::string content = "0123456789";
  Item file = fileItem("a.txt", content);
  const base::Json manifest = manifestJson(id, "upload", {file});
  ASSERT_TRUE(prepare(prepareJson(manifest)).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 0, "01234")).ok());

  const auto moved = temp.path() / "moved";
  // A rename keeps open folder handles valid, so a service that held on to one would go on writing
  // into the moved copy.
  std::filesystem::rename(root(), moved);
  EXPECT_EQ(send(chunkJson(id, file, 5, "56789")).error, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(root())) << "a chunk does not make the folder again";
  EXPECT_EQ(readFile(moved / "Incoming" / (lowercase(id) + ".partial") / "a.txt"), "01234")
      << "nothing written to the moved copy";

  // Browsing makes it again, and uploads go on there.
  EXPECT_FALSE(transfers->browse({protocol::CompanionRequestID{base::Uuid::random()}, std::nullopt}).errorMessage);
  EXPECT_TRUE(std::filesystem::is_directory(shared()));
  const auto second = base::Uuid::random();
  const base::Json secondManifest = manifestJson(second, "upload", {file});
  ASSERT_TRUE(prepare(prepareJson(secondManifest)).ok());
  ASSERT_TRUE(send(chunkJson(second, file, 0, content)).ok());
  std::filesystem::remove_all(root());
  EXPECT_EQ(complete(second, checksumOf(secondManifest)).error, "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(root())) << "nor does a completion";
  ASSERT_TRUE(prepare(prepareJson(secondManifest)).ok()) << "a prepare does";
  // The content is sent again from offset 0, as the staged bytes went with the removed folder.
  ASSERT_TRUE(send(chunkJson(second, file, 0, content)).ok());
  ASSERT_TRUE(complete(second, checksumOf(secondManifest)).ok());
  EXPECT_EQ(readFile(completed(second) / "a.txt"), content);
}

TEST_F(UploadStagingTest, SuspensionsOfUnknownIdsAreBoundedPerDeviceAndKeepTheirReplies) {
  Item file = fileItem("a.txt", "ab");
  const auto registered = base::Uuid::random();
  // This transfer is prepared and suspended before the flood, so dropping suspensions by age alone
  // would lose it first.
  ASSERT_TRUE(prepare(prepareJson(manifestJson(registered, "upload", {file}))).ok());
  ASSERT_TRUE(suspend(registered, true).ok());
  base::Uuid newest;
  for (int i = 0; i < 10'000; ++i) {
    newest = base::Uuid::random();
    ASSERT_TRUE(suspend(newest, true).ok());
    ASSERT_TRUE(suspend(base::Uuid::random(), true, kDeviceB).ok());
  }
  // More than 20,000 ids have been suspended by two devices at this point, and the count still has
  // to stay within two devices' limits.
  EXPECT_LE(transfers->suspensionCount(), 2 * files::kMaximumSuspensionsPerDevice);
  EXPECT_EQ(send(chunkJson(registered, file, 0, "ab")).error, "Transfert suspendu.")
      << "a registered transfer's suspension is never the one dropped";
  // This id was never prepared, so the reply can only come from its remembered suspension.
  EXPECT_EQ(send(chunkJson(newest, file, 0, "ab")).error, "Transfert suspendu.") << "suspended only";
  ASSERT_TRUE(suspend(registered, false).ok());
  EXPECT_TRUE(send(chunkJson(registered, file, 0, "ab")).ok());
}

// A folder chain `levels` deep below `at`, made one level at a time so the
// path may be longer than the system's path limit.
void makeDeepChain(const std::filesystem::path& at, int levels) {
  std::filesystem::create_directories(at);
  int current = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(current, 0);
  for (int i = 0; i < levels; ++i) {
    // Each call names one level relative to an open folder. With 600 levels of 11 characters,
    // slash included, the full path would be 6,600 characters, beyond Linux's limit of 4,096.
    ASSERT_EQ(::mkdirat(current, "level-name", 0700), 0);
    const int next = ::openat(current, "level-name", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    ASSERT_GE(next, 0);
    // The parent is closed at every step, so the depth does not use up file descriptors.
    current = next;
  }
  const int file = ::openat(current, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(current);
}

TEST_F(UploadStagingTest, CancelAndAFailedChunkRemoveStagingAtAnyDepth) {
  std::string deep;
  // 300 levels of "d/" make 600 characters, still short enough to open as one path.
  for (int i = 0; i < 300; ++i) deep += "d/";
  Item file = fileItem(deep + "f.bin", "abcd");
  for (const bool byCancel : {true, false}) {
    SCOPED_TRACE(byCancel ? "cancel" : "failed chunk");
    const auto id = base::Uuid::random();
    ASSERT_TRUE(prepare(prepareJson(manifestJson(id, "upload", {file}))).ok());
    ASSERT_TRUE(send(chunkJson(id, file, 0, "ab")).ok());
    // Deeper than any path the system would open in one go.
    makeDeepChain(staging(id) / "d", 600);
    if (byCancel) {
      ASSERT_TRUE(cancel(id).ok());
    } else {
      // Two bytes are staged, so the next offset is 2. Sending offset 0 again is refused, and that
      // failure drops the staging.
      EXPECT_EQ(send(chunkJson(id, file, 0, "ab")).error, "Unexpected transfer offset.");
    }
    EXPECT_FALSE(std::filesystem::exists(staging(id)));
  }
}

}  // namespace
}  // namespace tandrel::testing
