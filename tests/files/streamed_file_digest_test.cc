// Completion trusts the digest fed as chunks land only while nobody else
// touched the staged file; otherwise it reads the file back.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "file_server_fixture.h"

namespace tandrel::testing {
namespace {

struct timespec changeTime(int fd) {
  struct stat status{};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return status.st_ctim;
}

// Overwrites the file's first byte with `byte` in place (same inode, same
// size) until its status change time moves, so the rewrite is one that a
// stamp can see.
void rewriteFirstByte(const std::filesystem::path& path, char byte) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto before = changeTime(fd);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    ASSERT_EQ(::pwrite(fd, &byte, 1, 0), 1);
    const auto after = changeTime(fd);
    if (after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the change time never moved";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
}

// Puts a new file with `content` in place of `path` (another inode).
void replaceFile(const std::filesystem::path& path, std::string_view content) {
  const auto fresh = path.string() + ".new";
  std::ofstream(fresh, std::ios::binary) << content;
  std::filesystem::rename(fresh, path);
}

TEST_F(FileServerTest, AStagedFileChangedBetweenChunksOrBeforeCompletionEndsInAChecksumMismatch) {
  const std::string content = "01234567";
  const Item file = fileItem("a.bin", content);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> afterFirstChunk;
    std::function<void(const std::filesystem::path&)> afterLastChunk;
    std::string error;
  };
  const auto nothing = [](const std::filesystem::path&) {};
  const Case cases[] = {
      {"untouched", nothing, nothing, ""},
      {"rewritten in place between chunks", [](const auto& path) { rewriteFirstByte(path, 'X'); }, nothing,
       "Transfer checksum mismatch."},
      {"rewritten in place after the last chunk", nothing, [](const auto& path) { rewriteFirstByte(path, 'X'); },
       "Transfer checksum mismatch."},
      {"replaced by another file between chunks", [](const auto& path) { replaceFile(path, "X123"); }, nothing,
       "Transfer checksum mismatch."},
      {"replaced by another file after the last chunk", nothing,
       [](const auto& path) { replaceFile(path, "X1234567"); }, "Transfer checksum mismatch."},
      // Read back, the bytes as stored are the manifest's again.
      {"rewritten and put back between chunks",
       [](const auto& path) {
         rewriteFirstByte(path, 'X');
         rewriteFirstByte(path, '0');
       },
       nothing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = base::Uuid::random();
    const base::Json manifest = manifestJson(id, "upload", {file}, 4);
    ASSERT_TRUE(prepare(prepareJson(manifest)).ok());
    const auto staged = incoming() / (files::asciiLowercase(id.text()) + ".partial") / "a.bin";
    ASSERT_TRUE(send(chunkJson(id, file, 0, "0123")).ok());
    c.afterFirstChunk(staged);
    ASSERT_TRUE(send(chunkJson(id, file, 4, "4567")).ok());
    c.afterLastChunk(staged);
    EXPECT_EQ(complete(id, checksumOf(manifest)).error, c.error);
    const auto completed = incoming() / files::asciiLowercase(id.text()) / "a.bin";
    EXPECT_EQ(std::filesystem::exists(completed), c.error.empty());
  }
}

TEST_F(FileServerTest, AResumedUploadCompletesWithTheDigestOfTheBytesAsStored) {
  const std::string content = "0123456789ab";
  const Item file = fileItem("a.bin", content);
  const auto id = base::Uuid::random();
  const base::Json manifest = manifestJson(id, "upload", {file}, 4);
  ASSERT_TRUE(prepare(prepareJson(manifest)).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 0, "0123")).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 4, "4567")).ok());
  // The device prepares again keeping the first chunk only (the staged
  // file is cut) and sends the rest again: the file is whole.
  ASSERT_TRUE(prepare(prepareJson(manifest, {{file.id, 4}})).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 4, "4567")).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 8, "89ab")).ok());
  EXPECT_EQ(complete(id, checksumOf(manifest)).error, "");
}

}  // namespace
}  // namespace tandrel::testing
