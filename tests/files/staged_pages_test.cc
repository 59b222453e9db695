// A staged chunk leaves the page cache once it is on the disk: an upload
// of gigabytes neither fills the cache nor writes into fresh pages.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "file_server_fixture.h"

namespace tandrel::testing {
namespace {

// How many of the file's pages are in the page cache.
std::size_t residentPages(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  EXPECT_NE(map, MAP_FAILED);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((size + page - 1) / page);
  EXPECT_EQ(::mincore(map, size, resident.data()), 0);
  ::munmap(map, size);
  std::size_t count = 0;
  for (const unsigned char flags : resident) count += flags & 1;
  return count;
}

// Some file systems (tmpfs) keep a file's pages whatever it is told.
bool dropsSyncedPages(const std::filesystem::path& folder) {
  const auto probe = folder / "probe.bin";
  const std::string bytes(1 << 16, 'p');
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                       ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  if (fd >= 0) ::close(fd);
  const bool drops = written && residentPages(probe) == 0;
  std::filesystem::remove(probe);
  return drops;
}

TEST_F(FileServerTest, AStagedChunkLeavesThePageCacheOnceOnTheDiskAndTheUploadKeepsItsBytes) {
  ensureFolders();
  if (!dropsSyncedPages(incoming())) GTEST_SKIP() << "this file system keeps the pages of synced files";
  constexpr std::size_t kChunk = 1 << 18;
  std::string content(3 * kChunk, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  const auto id = base::Uuid::random();
  const Item file = fileItem("big.bin", content);
  const base::Json manifest = manifestJson(id, "upload", {file}, kChunk);
  ASSERT_TRUE(prepare(prepareJson(manifest)).ok());
  const auto staged = incoming() / (files::asciiLowercase(id.text()) + ".partial") / "big.bin";
  for (std::size_t offset = 0; offset < content.size(); offset += kChunk) {
    SCOPED_TRACE(offset);
    const auto sent = send(chunkJson(id, file, static_cast<std::int64_t>(offset), content.substr(offset, kChunk)));
    ASSERT_TRUE(sent.ok()) << sent.error;
    EXPECT_EQ(residentPages(staged), 0u);
  }
  // The completion trusts the digest streamed as the chunks landed, and the
  // bytes read back from the disk are the device's.
  ASSERT_TRUE(complete(id, checksumOf(manifest)).ok());
  EXPECT_EQ(readFile(incoming() / files::asciiLowercase(id.text()) / "big.bin"), content);
}

}  // namespace
}  // namespace tandrel::testing
