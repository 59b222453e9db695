// Path safety, listings and download manifests over a real folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file_server_fixture.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionFileBrowseRequest;
using protocol::CompanionFileManifestRequest;
using protocol::CompanionRemoteFileKind;

// Each request gets its own random id. No path and an empty path both ask for the Shared folder
// itself.
CompanionFileBrowseRequest browseOf(std::optional<std::string> path) {
  return {protocol::CompanionRequestID{base::Uuid::random()}, std::move(path)};
}

// The default chunk size lies inside the accepted range of 1 to 4,194,304, so only tests of that
// limit need to pass their own.
CompanionFileManifestRequest manifestOf(std::vector<std::string> paths, std::int64_t chunk = 65536) {
  return {protocol::CompanionRequestID{base::Uuid::random()}, std::move(paths), chunk};
}

std::vector<std::string> namesOf(const protocol::CompanionFileListing& listing) {
  std::vector<std::string> names;
  for (const auto& entry : listing.entries) names.push_back(entry.name);
  return names;
}

// ftruncate sets the length without writing data, so a file of many gibibytes takes almost no disk
// space. The ASSERTs return from this helper only, and the calling test goes on after a failure.
void makeSparse(const std::filesystem::path& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST_F(FileServerTest, RefusesEveryPathThatIsNotAPlainRelativePathBeforeLookingAtTheDisk) {
  ensureFolders();
  // Opens the folder, so that resolve can be called directly.
  ASSERT_FALSE(transfers->browse(browseOf(std::nullopt)).errorMessage);
  // "deeper" really exists behind the link, so the refusal of linked/deeper comes from the link
  // and not from a missing folder.
  std::filesystem::create_directories(shared() / "inside" / "deeper");
  std::filesystem::create_directory_symlink(shared() / "inside", shared() / "linked");
  // The target does not exist. A check that followed the link would see a missing path, which is
  // allowed, so the link itself has to be examined.
  std::filesystem::create_symlink(shared() / "nowhere", shared() / "dangling");
  writeFile(shared() / "a" / "b", "x");
  struct Case {
    std::string path;
    const char* text;
  };
  // The order of checks shows in a/../linked: it gets the path text, not the link text, because
  // the wording of a path is judged first. The explicit length 3 keeps the NUL byte inside a\0b;
  // without it the string would end after "a" and be a valid path.
  const Case cases[] = {
      {"", "Unsafe transfer path."},
      {"/a", "Unsafe transfer path."},
      {"a/", "Unsafe transfer path."},
      {"a//b", "Unsafe transfer path."},
      {"./a", "Unsafe transfer path."},
      {"a/./b", "Unsafe transfer path."},
      {"a/../b", "Unsafe transfer path."},
      {"..", "Unsafe transfer path."},
      {"../a", "Unsafe transfer path."},
      {"a\\b", "Unsafe transfer path."},
      {std::string("a\0b", 3), "Unsafe transfer path."},
      {"linked/deeper", "Symbolic links are not allowed in transfers."},
      {"a/../linked", "Unsafe transfer path."},
      {"dangling", "Symbolic links are not allowed in transfers."},
      {"dangling/x", "Symbolic links are not allowed in transfers."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resolved = transfers->resolve("Shared", c.path);
    // This has to be an ASSERT, since the next line reads the error of the result.
    ASSERT_FALSE(resolved.hasValue());
    EXPECT_EQ(resolved.error().description, c.text);
    // The same gate serves listings and manifests.
    EXPECT_EQ(transfers->makeManifest(manifestOf({c.path})).errorMessage.value_or(""), c.text);
  }
  // A missing path is not refused: it does not exist yet.
  EXPECT_EQ(*transfers->resolve("Shared", "a/b"), "Shared/a/b");
  // Neither part of new/file exists, and resolve still answers, with the area's name put in front
  // of the path.
  EXPECT_EQ(*transfers->resolve("Shared", "new/file"), "Shared/new/file");
  EXPECT_EQ(transfers->browse(browseOf("linked")).errorMessage, "Symbolic links are not allowed in transfers.");
  // a/b was written above as a regular file, so the path resolves but cannot be listed.
  EXPECT_EQ(transfers->browse(browseOf("a/b")).errorMessage, "The remote path is not a folder.");
}

TEST_F(FileServerTest, WorksBelowALinkedHomeFolder) {
  // The folder's own path is resolved once: a link above it is followed.
  std::filesystem::create_directories(temp.path() / "real-home");
  std::filesystem::create_directory_symlink(temp.path() / "real-home", temp.path() / "home");
  // Replaces the fixture's server with one whose root lies below the link. Nothing under "home"
  // exists yet, so the server has to create the whole chain through it.
  transfers = makeTransfers(temp.path() / "home" / ".local" / "share" / "Tandrel Transfers");
  const auto sharedFolder = temp.path() / "real-home" / ".local" / "share" / "Tandrel Transfers" / "Shared";
  // This browse comes before any file is written, so that the server creates the folder whose mode
  // is checked at the end. writeFile would otherwise create it with the process's default mode.
  ASSERT_FALSE(transfers->browse(browseOf(std::nullopt)).errorMessage);
  writeFile(sharedFolder / "Photos" / "a.jpg", "jpeg");
  auto listing = transfers->browse(browseOf("Photos"));
  ASSERT_FALSE(listing.errorMessage) << *listing.errorMessage;
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].relativePath, "Photos/a.jpg");
  auto manifest = transfers->makeManifest(manifestOf({"Photos"}));
  ASSERT_FALSE(manifest.errorMessage) << *manifest.errorMessage;
  // The two items are the folder Photos and the file a.jpg in it.
  EXPECT_EQ(manifest.items.size(), 2u);
  struct stat status{};
  ASSERT_EQ(::stat((temp.path() / "real-home" / ".local" / "share" / "Tandrel Transfers").c_str(), &status), 0);
  // The mask drops the file type bits. 0700 leaves the transfers folder to its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(FileServerTest, AFifoInSharedIsNeverOpenedForReadingAndTheServerGoesOnAnswering) {
  ensureFolders();
  writeFile(shared() / "box" / "a.txt", "abc");
  // A plain open of a FIFO for reading blocks until some process opens it for writing. Nobody does
  // here, so a server that opened it that way would hang this test.
  ASSERT_EQ(::mkfifo((shared() / "box" / "pipe").c_str(), 0600), 0);
  // Listed without it, and a manifest of its folder leaves it out.
  EXPECT_EQ(namesOf(transfers->browse(browseOf("box"))), std::vector<std::string>{"a.txt"});
  auto folder = transfers->makeManifest(manifestOf({"box"}));
  ASSERT_FALSE(folder.errorMessage) << *folder.errorMessage;
  // The folder box and a.txt are counted; the pipe is neither an item nor an error.
  EXPECT_EQ(folder.items.size(), 2u);
  // Named directly, the pipe cannot be left out silently, so it is reported like a file that does
  // not exist.
  EXPECT_EQ(transfers->makeManifest(manifestOf({"box/pipe"})).errorMessage, "Remote file not found: box/pipe.");
  // A download manifest written by hand that names it: the chunk request
  // is refused at once instead of waiting for a writer.
  const auto id = base::Uuid::random();
  // The size and digest are invented. They only have to pass the manifest's format rules, which
  // ask for 64 hexadecimal digits.
  Item pipe{"box/pipe", "file", 10, std::string(64, 'a')};
  // Preparing the download succeeds even though the path is a pipe; the kind of file on disk is
  // refused when a chunk is read.
  ASSERT_TRUE(prepare(prepareJson(manifestJson(id, "download", {pipe}))).ok());
  auto chunk = receive({{"transferID", id.text()}, {"itemID", pipe.id.text()}, {"relativePath", "box/pipe"},
                        {"offset", 0}, {"maximumByteCount", 10}});
  EXPECT_EQ(chunk.error, "Not a regular file");
  // One more listing shows that the refused read left the server able to answer.
  EXPECT_FALSE(transfers->browse(browseOf(std::nullopt)).errorMessage);
}

TEST_F(FileServerTest, ListsFoldersFirstInTheFileBrowsersOrderWithoutHiddenEntries) {
  ensureFolders();
  // The names are chosen to tell the orders apart. Plain byte order puts File10 before file2,
  // because "F" sorts before "f" and "1" before "2"; the expected order ignores case and compares
  // 2 with 10 as numbers.
  writeFile(shared() / "File10", "0123456789");
  writeFile(shared() / "file2", "12");
  writeFile(shared() / ".DS_Store", "hidden");
  // Zeta would come last by name, so its first place in the listing can only come from being a
  // folder.
  std::filesystem::create_directories(shared() / "Zeta");
  std::filesystem::create_directories(shared() / ".hidden-folder");
  for (const auto& request : {browseOf(std::nullopt), browseOf("")}) {
    auto listing = transfers->browse(request);
    ASSERT_FALSE(listing.errorMessage) << *listing.errorMessage;
    EXPECT_EQ(listing.relativePath, request.relativePath) << "echoed as sent";
    EXPECT_EQ(listing.requestID, request.requestID);
    EXPECT_EQ(namesOf(listing), (std::vector<std::string>{"Zeta", "file2", "File10"}));
    EXPECT_EQ(listing.entries[0].kind, CompanionRemoteFileKind::directory);
    EXPECT_EQ(listing.entries[0].byteCount, 0);
    EXPECT_EQ(listing.entries[2].byteCount, 10);
    EXPECT_EQ(listing.entries[2].id, files::stableItemID("File10"));
    EXPECT_TRUE(listing.entries[2].modifiedAt.has_value());
  }
  // The id is made from the first 16 bytes of the SHA-256 of the path. For "abc" these are
  // ba7816bf 8f01cfea 414140de 5dae2223. The version digit then becomes 5, turning cfea into 5FEA,
  // and the variant bits turn 0x41 into 0x81, giving 8141. Changing this would change the id of
  // every listed file.
  EXPECT_EQ(files::stableItemID("abc").text(), "BA7816BF-8F01-5FEA-8141-40DE5DAE2223");
  // Unlike a hidden entry or a pipe, a single link fails the whole listing, and the entries that
  // were fine are not returned either.
  std::filesystem::create_symlink(shared() / "file2", shared() / "link");
  auto linked = transfers->browse(browseOf(std::nullopt));
  EXPECT_TRUE(linked.entries.empty());
  EXPECT_EQ(linked.errorMessage, "Symbolic links are not allowed in transfers.");
}

TEST_F(FileServerTest, ListsTenThousandEntriesAndRefusesOneMore) {
  ensureFolders();
  std::filesystem::create_directories(shared() / "many");
  for (int i = 0; i < 10'000; ++i) {
    const int fd = ::open((shared() / "many" / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Exactly 10,000 entries still fit. The limit is on the count, as the files are empty.
  EXPECT_EQ(transfers->browse(browseOf("many")).entries.size(), 10'000u);
  writeFile(shared() / "many" / "one-more", "");
  auto listing = transfers->browse(browseOf("many"));
  // Past the limit the listing is empty rather than cut to the first 10,000, so a partial folder
  // cannot be mistaken for a complete one.
  EXPECT_TRUE(listing.entries.empty());
  EXPECT_EQ(listing.errorMessage, "The remote folder exceeds manifest limits.");
}

TEST_F(FileServerTest, ManifestsHashEveryFileAsSha256sumDoes) {
  TANDREL_REQUIRE_TOOL("sha256sum");
  ensureFolders();
  writeFile(shared() / "docs" / "b.txt", "second");
  writeFile(shared() / "docs" / "sub" / "a.txt", std::string(3'000'000, 'q'));  // several read blocks
  writeFile(shared() / "docs" / "empty", "");
  writeFile(shared() / "single", "1");
  // docs/b.txt is asked for twice, once through its folder and once by name, but must appear as
  // one item.
  auto response = transfers->makeManifest(manifestOf({"docs", "docs/b.txt", "single"}, 4'194'304));
  ASSERT_FALSE(response.errorMessage) << *response.errorMessage;
  ASSERT_TRUE(response.transferID);
  std::vector<std::string> paths;
  for (const auto& item : response.items) {
    paths.push_back(item.relativePath);
    EXPECT_EQ(item.id, files::stableItemID(item.relativePath));
    if (item.kind == CompanionRemoteFileKind::directory) {
      // A folder has no content to hash, so its digest is absent, as manifest validation also
      // demands.
      EXPECT_FALSE(item.sha256);
      continue;
    }
    std::string output;
    // The single quotes keep the path in one piece for the shell, since "Tandrel Transfers"
    // contains a space.
    ASSERT_EQ(runShell("sha256sum '" + (shared() / item.relativePath).string() + "'", &output), 0);
    // sha256sum prints 64 hexadecimal digits followed by the file name, so the first 64 characters
    // are the digest.
    EXPECT_EQ(item.sha256, output.substr(0, 64)) << item.relativePath;
  }
  // Folders first, the requested file listed once.
  EXPECT_EQ(paths, (std::vector<std::string>{"docs", "docs/sub", "docs/b.txt", "docs/empty", "docs/sub/a.txt", "single"}));
  auto again = transfers->makeManifest(manifestOf({"docs", "docs/b.txt", "single"}, 4'194'304));
  // Every manifest starts a new transfer with its own id, while the items are equal because their
  // ids come from the paths and their digests from the content.
  EXPECT_NE(again.transferID, response.transferID);
  EXPECT_EQ(again.items, response.items);
}

TEST_F(FileServerTest, ManifestRequestsOutsideTheLimitsFailWithTheirTexts) {
  ensureFolders();
  writeFile(shared() / "a.txt", "a");
  struct Case {
    const char* name;
    CompanionFileManifestRequest request;
    const char* text;
  };
  const Case cases[] = {
      {"no paths", manifestOf({}), "Invalid transfer manifest."},
      {"chunk 0", manifestOf({"a.txt"}, 0), "Invalid transfer manifest."},
      {"chunk above 4 MiB", manifestOf({"a.txt"}, 4'194'305), "Invalid transfer manifest."},
      {"missing", manifestOf({"Photos/x.jpg"}), "Remote file not found: Photos/x.jpg."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = transfers->makeManifest(c.request);
    EXPECT_EQ(response.errorMessage, c.text);
    // A failed answer carries neither items nor a transfer id, so there is nothing to prepare from
    // it. The chunk size is echoed even where it was the reason for the refusal.
    EXPECT_TRUE(response.items.empty());
    EXPECT_FALSE(response.transferID);
    EXPECT_EQ(response.chunkByteCount, c.request.chunkByteCount);
  }
  // These are the two ends of the accepted range: 1 byte and 4 MiB, which is 4 × 1,048,576 =
  // 4,194,304.
  EXPECT_FALSE(transfers->makeManifest(manifestOf({"a.txt"}, 1)).errorMessage);
  EXPECT_FALSE(transfers->makeManifest(manifestOf({"a.txt"}, 4'194'304)).errorMessage);
}

TEST_F(FileServerTest, TreeLimitsAreCheckedBeforeAnyFileIsHashed) {
  ensureFolders();
  // 100 GiB of sparse files and one byte more: hashing first would read
  // 100 GiB; the limit answers at once.
  std::filesystem::create_directories(shared() / "big");
  // The LL suffix matters: 60 << 30 is 64,424,509,440 and does not fit an int.
  makeSparse(shared() / "big" / "a", 60LL << 30);
  makeSparse(shared() / "big" / "b", 40LL << 30);
  writeFile(shared() / "big" / "c", "1");
  // 60 and 40 GiB make exactly the 100 GiB allowed, and the one byte in c goes over it.
  EXPECT_EQ(transfers->makeManifest(manifestOf({"big"})).errorMessage, "The remote folder exceeds manifest limits.");
  // A file listed twice counts twice.
  makeSparse(shared() / "half", 50LL << 30);
  writeFile(shared() / "tiny", "1");
  // Counted once, half and tiny would be 50 GiB and one byte and would pass. Counting every
  // request gives 100 GiB and one byte. The size check thus differs from the item list, where
  // repeated paths are merged.
  EXPECT_EQ(transfers->makeManifest(manifestOf({"half", "half", "tiny"})).errorMessage,
            "The remote folder exceeds manifest limits.");
  // 20,000 items are held (the folder and 19,999 files); one more fails.
  std::filesystem::create_directories(shared() / "items");
  for (int i = 0; i < 19'999; ++i) {
    const int fd = ::open((shared() / "items" / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto full = transfers->makeManifest(manifestOf({"items"}));
  ASSERT_FALSE(full.errorMessage) << *full.errorMessage;
  // The requested folder is an item itself, so 19,999 files and the folder fill the limit of
  // 20,000.
  EXPECT_EQ(full.items.size(), 20'000u);
  writeFile(shared() / "items" / "one-more", "");
  EXPECT_EQ(transfers->makeManifest(manifestOf({"items"})).errorMessage, "The remote folder exceeds manifest limits.");

  // 64 levels below the requested folder pass, 65 fail.
  std::filesystem::path deep = shared() / "deep";
  // Each pass adds one nested "d", so the innermost folder lies 64 levels below "deep", which
  // itself counts as level zero.
  for (int level = 0; level < 64; ++level) deep /= "d";
  std::filesystem::create_directories(deep);
  EXPECT_FALSE(transfers->makeManifest(manifestOf({"deep"})).errorMessage);
  // Adds the 65th level, one more than may be walked.
  std::filesystem::create_directories(deep / "d");
  EXPECT_EQ(transfers->makeManifest(manifestOf({"deep"})).errorMessage, "The remote folder exceeds manifest limits.");
}

}  // namespace
}  // namespace tandrel::testing
