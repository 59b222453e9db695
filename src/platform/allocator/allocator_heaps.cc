#include "platform/allocator/allocator_heaps.h"

#include <malloc.h>

namespace tandrel::platform {

void boundAllocatorHeaps() {
  ::mallopt(M_ARENA_MAX, kMaximumAllocatorHeaps);
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparatelyMappedBlockSize));
}

}  // namespace tandrel::platform
