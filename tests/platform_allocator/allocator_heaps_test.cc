// A large block goes back to the system when freed, and with it the huge
// page advice x264 gives its frames, however large the blocks freed before.

#include "platform/allocator/allocator_heaps.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace tandrel::platform {
namespace {

struct AnonymousMemory {
  long residentKiB = 0;
  int hugePageAdvisedMappings = 0;
};

AnonymousMemory anonymousMemory() {
  AnonymousMemory result;
  std::ifstream smaps("/proc/self/smaps");
  bool anonymous = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.substr(0, line.find(' ')).find(':') == std::string::npos) {
      // A mapping's first line, "start-end perms offset dev inode [path]":
      // anonymous without a path, and the heap.
      const std::size_t path = line.find_first_of("/[", line.find(' '));
      anonymous = path == std::string::npos || line.compare(path, 6, "[heap]") == 0;
    } else if (anonymous && line.rfind("Anonymous:", 0) == 0) {
      result.residentKiB += std::atol(line.c_str() + 10);
    } else if (anonymous && line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" hg ") != std::string::npos) {
      ++result.hugePageAdvisedMappings;
    }
  }
  return result;
}

TEST(AllocatorHeaps, LargeBlocksLeaveNeitherPagesNorHugePageAdviceBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's heaps";
#endif
  boundAllocatorHeaps();
  constexpr std::size_t kHugePage = 2 << 20;
  const AnonymousMemory before = anonymousMemory();
  // Largest first: glibc would otherwise carve the later ones from a heap.
  for (const std::size_t size : {8 * kHugePage, kHugePage, kSeparatelyMappedBlockSize}) {
    SCOPED_TRACE(size);
    void* block = nullptr;
    ASSERT_EQ(::posix_memalign(&block, kHugePage, size), 0);
    if (::madvise(block, size, MADV_HUGEPAGE) != 0) {
      std::free(block);
      GTEST_SKIP() << "no transparent huge pages in this kernel: " << std::strerror(errno);
    }
    std::memset(block, 0x5a, size);
    std::free(block);
    const AnonymousMemory after = anonymousMemory();
    EXPECT_EQ(after.hugePageAdvisedMappings, before.hugePageAdvisedMappings);
    EXPECT_LT(after.residentKiB, before.residentKiB + static_cast<long>(size / 2 / 1024))
        << "anonymous memory " << before.residentKiB << " -> " << after.residentKiB << " KiB";
  }
}

}  // namespace
}  // namespace tandrel::platform
