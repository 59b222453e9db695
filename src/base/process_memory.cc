/*
 * Fixes two glibc malloc thresholds, which also ends their automatic adjustment.
 */
#include "base/process_memory.h"

#include <malloc.h>

namespace tandrel::base {

void keepLargeBuffersInProcess() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace tandrel::base
