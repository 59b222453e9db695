#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/bytes.h"

namespace tandrel::base {

// Buffers of a megabyte and more (received and sealed units, file chunks,
// video frames) are taken from here and given back when done, so the next
// chunk or frame reuses memory that is already mapped instead of faulting
// in fresh pages, whichever thread frees it. At most kRetainedByteLimit
// waits unused; the allocator's own settings stay as they are.
class LargeBufferPool {
 public:
  static constexpr std::size_t kMinimumCapacity = 1 << 20;
  static constexpr std::size_t kRetainedByteLimit = 64 << 20;
  static constexpr std::size_t kRetainedBufferLimit = 16;

  // The process's pool.
  static LargeBufferPool& shared();

  // An empty buffer with room for at least `capacity` bytes: a retained one
  // when one is large enough, a fresh one otherwise.
  Bytes take(std::size_t capacity);
  // A buffer of exactly `size` bytes whose contents are unspecified (what
  // its last user left): for a caller that writes every byte, so a retained
  // buffer is not cleared again. Fresh memory is zeroed as usual.
  Bytes takeSized(std::size_t size);
  // Keeps a buffer of kMinimumCapacity or more for a later take while the
  // limits allow; frees it otherwise.
  void giveBack(Bytes&& buffer);
  // Frees every retained buffer: when work ends, what waited for the next
  // chunk or frame goes back to the system.
  void clear();

  std::size_t retainedByteCount() const;
  std::size_t retainedBufferCount() const;

 private:
  // The best fit as it was given back, or a fresh buffer with the room.
  Bytes takeFitting(std::size_t capacity);

  mutable std::mutex mutex_;
  std::vector<Bytes> retained_;
  std::size_t retainedBytes_ = 0;
};

}  // namespace tandrel::base
