#pragma once

namespace tandrel::platform {

// glibc gives threads heaps of their own, up to 8 per core, and a heap
// keeps much of what was freed in it. The encoder's threads come and go
// with every stream start, each leaving its heap behind with frames freed
// in it: 2,000 starts grew the process by gigabytes. Four heaps are enough
// for the companion's few busy threads. Call once at the start of main,
// before other threads run.
inline constexpr int kMaximumAllocatorHeaps = 4;
void boundAllocatorHeaps();

}  // namespace tandrel::platform
