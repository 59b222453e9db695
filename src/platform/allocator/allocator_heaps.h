#pragma once

namespace tandrel::platform {

// One heap for all threads. glibc would give threads heaps of their own, up
// to 8 per core, and hands back the free end of a thread's heap only once it
// outgrows the trim threshold, which glibc raises to twice the largest
// mapped block freed so far: after a storm of clipboard texts two thread
// heaps kept 13 MB free but resident, and no trim reaches that. The main
// heap is trimmed to its last live block. Small blocks come from each
// thread's own cache, so the threads seldom meet on the heap's lock.
inline constexpr int kMaximumAllocatorHeaps = 1;

// Bounds the heaps to kMaximumAllocatorHeaps and keeps transparent huge
// pages out of the process. x264 asks for huge pages on its frames, which
// glibc soon carves from the heap; the advice stays on that range once the
// frame is freed, and the kernel gathers the few live blocks left there
// into 2 MiB pages again after every trim. Call once at the start of main,
// before other threads run.
void boundAllocatorHeaps();

}  // namespace tandrel::platform
