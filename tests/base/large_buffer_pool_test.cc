/*
 * Checks how LargeBufferPool keeps returned buffers and lends them again. take picks the smallest
 * retained buffer with enough capacity, or else makes a new one; giveBack drops buffers that are
 * too small or would pass a limit. Reuse is recognised by the data pointer, since a move hands the
 * storage over.
 */
#include "base/large_buffer_pool.h"

#include <gtest/gtest.h>

namespace tandrel::base {
namespace {

constexpr std::size_t kMiB = 1 << 20;

// Half filled, so that a buffer lent again without being emptied would show.
Bytes bufferOf(std::size_t capacity) {
  Bytes buffer;
  buffer.reserve(capacity);
  buffer.resize(capacity / 2, 0x5a);
  return buffer;
}

TEST(LargeBufferPool, ReusesTheSmallestRetainedBufferThatFitsEmptied) {
  LargeBufferPool pool;
  Bytes small = bufferOf(2 * kMiB), large = bufferOf(8 * kMiB);
  const auto* smallMemory = small.data();
  const auto* largeMemory = large.data();
  // The larger goes in first: both fit the first request, and a pool that took the first fit could
  // return the wrong one.
  pool.giveBack(std::move(large));
  pool.giveBack(std::move(small));
  EXPECT_EQ(pool.retainedBufferCount(), 2u);

  Bytes taken = pool.take(kMiB + 1);
  EXPECT_EQ(taken.data(), smallMemory) << "the best fit";
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), kMiB + 1);
  // Assigning over taken frees the small buffer instead of returning it, so the pool ends up
  // empty.
  taken = pool.take(3 * kMiB);
  EXPECT_EQ(taken.data(), largeMemory);
  EXPECT_EQ(pool.retainedBufferCount(), 0u);
  // Nothing fits: a fresh buffer with the room asked for.
  taken = pool.take(9 * kMiB);
  EXPECT_GE(taken.capacity(), 9 * kMiB);
}

TEST(LargeBufferPool, RetainsNoSmallBufferAndNothingBeyondItsLimits) {
  LargeBufferPool pool;
  pool.giveBack(bufferOf(kMiB - 1));
  EXPECT_EQ(pool.retainedBufferCount(), 0u) << "small buffers are the allocator's";
  EXPECT_GE(pool.take(100).capacity(), 100u);

  for (std::size_t i = 0; i < LargeBufferPool::kRetainedBufferLimit + 4; ++i) pool.giveBack(bufferOf(kMiB));
  EXPECT_EQ(pool.retainedBufferCount(), LargeBufferPool::kRetainedBufferLimit);

  LargeBufferPool bytes;
  // Six buffers make 96 MiB, of which four, 64 MiB, may stay.
  for (int i = 0; i < 6; ++i) bytes.giveBack(bufferOf(16 * kMiB));
  EXPECT_EQ(bytes.retainedBufferCount(), 4u);
  EXPECT_LE(bytes.retainedByteCount(), LargeBufferPool::kRetainedByteLimit);
  // Too large for the pool even if it were empty; the four retained buffers are not given up for
  // it.
  bytes.giveBack(bufferOf(LargeBufferPool::kRetainedByteLimit + 1));
  EXPECT_EQ(bytes.retainedBufferCount(), 4u);
}

}  // namespace
}  // namespace tandrel::base
