#pragma once

#include <cstddef>

#include "base/large_buffer_pool.h"

namespace tandrel::platform {

// glibc gives threads heaps of their own, up to 8 per core, and a heap
// keeps much of what was freed in it. The encoder's threads come and go
// with every stream start, each leaving its heap behind with frames freed
// in it: 2,000 starts grew the process by gigabytes. Four heaps are enough
// for the companion's few busy threads.
inline constexpr int kMaximumAllocatorHeaps = 4;
// Blocks of this size and more are mapped on their own and unmapped when
// freed, never carved from a heap. Left to itself, glibc raises that
// threshold to the largest block freed so far, so x264's frames soon land
// in the heaps; x264 advises transparent huge pages for them, the advice
// stays on the heap's range once the frame is freed, and the kernel gathers
// what the heap keeps there into 2 MiB pages again after every trim. Large
// buffers used again and again come from the pool instead.
inline constexpr std::size_t kSeparatelyMappedBlockSize = base::LargeBufferPool::kMinimumCapacity;

// Call once at the start of main, before other threads run.
void boundAllocatorHeaps();

}  // namespace tandrel::platform
