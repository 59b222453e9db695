#include "platform/allocator/allocator_heaps.h"

#include <malloc.h>
#include <sys/prctl.h>

namespace tandrel::platform {

void boundAllocatorHeaps() {
  ::mallopt(M_ARENA_MAX, kMaximumAllocatorHeaps);
  // Inherited by children; the companion's are short-lived helpers.
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

}  // namespace tandrel::platform
