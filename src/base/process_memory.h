#pragma once

namespace tandrel::base {

// File chunks travel as several buffers of 4 to 8 MiB each (Base64 text,
// the sealed unit, the decoded bytes). With glibc's defaults each of them
// is mapped fresh and handed back to the kernel when freed, so every chunk
// pays for hundreds of thousands of page faults. Call once at the start of
// main: buffers up to 32 MiB then come from the heap, and up to 64 MiB of
// freed memory per heap is kept for the next chunk.
void keepLargeBuffersInProcess();

}  // namespace tandrel::base
