/*
 * Clears the pool before trimming, so that the trim can reach its buffers' pages.
 */
#include "platform/allocator/freed_memory.h"

#include <malloc.h>

#include "base/large_buffer_pool.h"

namespace tandrel::platform {

void returnFreedMemory() {
  base::LargeBufferPool::shared().clear();
  returnFreedHeapPages();
}

void returnFreedHeapPages() { ::malloc_trim(0); }

}  // namespace tandrel::platform
