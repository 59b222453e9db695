// Freed memory the allocator keeps between live blocks is resident until
// it is handed back; returnFreedMemory hands it back and empties the pool.

#include "platform/allocator/freed_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/large_buffer_pool.h"
#include "support/own_memory.h"

namespace tandrel::platform {
namespace {

long residentAnonymousKiB() { return testing::ownMemoryKiB("/proc/self/status", "RssAnon"); }

TEST(FreedMemory, HandsBackFreedHeapPagesAndEmptiesThePool) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's heaps, which are what is trimmed";
#endif
  // Blocks below the mmap threshold, each followed by a small one that
  // stays, so freeing them leaves holes that free() alone never trims.
  constexpr std::size_t kBlock = 64 << 10, kBlocks = 1024;
  std::vector<void*> freed, kept;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    freed.push_back(std::malloc(kBlock));
    kept.push_back(std::malloc(64));
    std::memset(freed.back(), 0x5a, kBlock);
  }
  for (void* block : freed) std::free(block);
  base::Bytes unit;
  unit.reserve(base::LargeBufferPool::kMinimumCapacity);
  base::LargeBufferPool::shared().giveBack(std::move(unit));

  const long before = residentAnonymousKiB();
  ASSERT_GT(before, static_cast<long>(kBlock * kBlocks / 1024)) << "the freed blocks stay resident";
  returnFreedMemory();
  const long after = residentAnonymousKiB();
  EXPECT_LT(after, before - static_cast<long>(kBlock * kBlocks / 2 / 1024))
      << "RssAnon " << before << " -> " << after << " KiB";
  EXPECT_EQ(base::LargeBufferPool::shared().retainedBufferCount(), 0u);
  for (void* block : kept) std::free(block);
}

}  // namespace
}  // namespace tandrel::platform
