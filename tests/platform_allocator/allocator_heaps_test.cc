// What another thread freed goes back with a trim as the main thread's
// does, and huge pages stay out of the heap, however a library advises its
// blocks: x264 advises them for its frames, and what a heap keeps in such a
// range after a trim would be gathered into 2 MiB pages again.

#include "platform/allocator/allocator_heaps.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/allocator/freed_memory.h"
#include "support/own_memory.h"

namespace tandrel::platform {
namespace {

long smapsKiB(std::string_view field) { return testing::ownMemoryKiB("/proc/self/smaps_rollup", field); }

TEST(AllocatorHeaps, WhatOtherThreadsFreedGoesBackWithATrim) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's heaps";
#endif
  boundAllocatorHeaps();
  const long idle = smapsKiB("Anonymous");
  // A large block freed raises glibc's thresholds, as a frame does; then
  // threads pass 2 MiB texts along as the clipboard's do, keeping the three
  // newest, with small blocks that live on between them.
  std::free(std::malloc(6 << 20));
  constexpr int kThreads = 4, kTexts = 40;
  constexpr std::size_t kText = 2 << 20;
  std::promise<void> trimmed;
  const std::shared_future<void> measured = trimmed.get_future().share();
  std::vector<std::promise<void>> passed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&passed, measured, t] {
      std::deque<void*> texts;
      std::vector<void*> small;
      for (int i = 0; i < kTexts; ++i) {
        texts.push_back(std::malloc(kText + static_cast<std::size_t>(i) * 1000));
        std::memset(texts.back(), 0x5a, kText);
        small.push_back(std::malloc(100));
        if (texts.size() > 3) {
          std::free(texts.front());
          texts.pop_front();
        }
      }
      for (void* text : texts) std::free(text);
      passed[static_cast<std::size_t>(t)].set_value();
      measured.wait();
      for (void* block : small) std::free(block);
    });
  }
  for (auto& thread : passed) thread.get_future().wait();
  returnFreedMemory();
  const long after = smapsKiB("Anonymous");
  trimmed.set_value();
  for (auto& thread : threads) thread.join();
  EXPECT_LT(after, idle + 1024) << "anonymous memory " << idle << " KiB idle, " << after << " KiB after the trim";
}

TEST(AllocatorHeaps, BlocksAdvisedForHugePagesGetNone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's heaps";
#endif
  boundAllocatorHeaps();
  constexpr std::size_t kHugePage = 2 << 20;
  // As x264 allocates its frames; the largest first, so that glibc carves
  // the later ones from a heap.
  for (const std::size_t size : {8 * kHugePage, 2 * kHugePage, kHugePage}) {
    SCOPED_TRACE(size);
    void* block = nullptr;
    ASSERT_EQ(::posix_memalign(&block, kHugePage, size), 0);
    if (::madvise(block, size, MADV_HUGEPAGE) != 0) {
      std::free(block);
      GTEST_SKIP() << "no transparent huge pages in this kernel: " << std::strerror(errno);
    }
    std::memset(block, 0x5a, size);
    EXPECT_EQ(smapsKiB("AnonHugePages"), 0);
    std::free(block);
  }
}

}  // namespace
}  // namespace tandrel::platform
