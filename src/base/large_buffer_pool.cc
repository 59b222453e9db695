/*
 * Recycles large byte buffers between threads under one mutex. Both take methods use a best-fit
 * search that removes the buffer from the pool, so the caller owns it until giving it back. The
 * byte total counts capacities, not sizes, and changes together with the list.
 */
#include "base/large_buffer_pool.h"

#include <utility>

namespace tandrel::base {

LargeBufferPool& LargeBufferPool::shared() {
  // Never destroyed: detached threads may give buffers back while the
  // process exits.
  static auto* const pool = new LargeBufferPool;
  return *pool;
}

Bytes LargeBufferPool::take(std::size_t capacity) {
  Bytes buffer = takeFitting(capacity);
  buffer.clear();
  return buffer;
}

Bytes LargeBufferPool::takeSized(std::size_t size) {
  Bytes buffer = takeFitting(size);
  buffer.resize(size);
  return buffer;
}

Bytes LargeBufferPool::takeFitting(std::size_t capacity) {
  if (capacity >= kMinimumCapacity) {
    std::lock_guard lock(mutex_);
    // The smallest that fits, so a small unit does not take a video frame's room.
    std::size_t best = retained_.size();
    for (std::size_t i = 0; i < retained_.size(); ++i) {
      if (retained_[i].capacity() >= capacity &&
          (best == retained_.size() || retained_[i].capacity() < retained_[best].capacity())) {
        best = i;
      }
    }
    if (best != retained_.size()) {
      Bytes buffer = std::move(retained_[best]);
      // List order carries no meaning, so the last entry fills the gap.
      retained_[best] = std::move(retained_.back());
      retained_.pop_back();
      retainedBytes_ -= buffer.capacity();
      return buffer;
    }
  }
  Bytes buffer;
  buffer.reserve(capacity);
  return buffer;
}

void LargeBufferPool::giveBack(Bytes&& buffer) {
  // Declared before the lock, so a rejected buffer is freed after the mutex is released.
  Bytes owned = std::move(buffer);
  if (owned.capacity() < kMinimumCapacity) return;
  std::lock_guard lock(mutex_);
  // The total stays within the limit, so the subtraction can't wrap. With 60 MiB retained, a 5 MiB
  // buffer is freed and a 4 MiB one fits.
  if (retained_.size() >= kRetainedBufferLimit || owned.capacity() > kRetainedByteLimit - retainedBytes_) return;
  retainedBytes_ += owned.capacity();
  retained_.push_back(std::move(owned));
}

void LargeBufferPool::clear() {
  std::vector<Bytes> freed;
  {
    std::lock_guard lock(mutex_);
    freed.swap(retained_);
    retainedBytes_ = 0;
  }
}

std::size_t LargeBufferPool::retainedByteCount() const {
  std::lock_guard lock(mutex_);
  return retainedBytes_;
}

std::size_t LargeBufferPool::retainedBufferCount() const {
  std::lock_guard lock(mutex_);
  return retained_.size();
}

}  // namespace tandrel::base
