#pragma once

namespace tandrel::platform {

// Hands memory the process no longer uses back to the system: the large
// buffers the pool keeps for the next chunk or frame, then the free pages
// the allocator keeps in its heaps (malloc_trim). A stream's frames and a
// burst of clipboard texts leave a hundred megabytes and more freed but
// resident. Takes a few milliseconds with full heaps, so it runs off the
// main thread, once work has ended. Any thread.
void returnFreedMemory();

// The free pages of the heaps alone, without emptying the pool: for a
// library that has just freed a working set of its own. Takes the heaps'
// lock for a few milliseconds. Any thread.
void returnFreedHeapPages();

}  // namespace tandrel::platform
