/*
 * Copies the hard limit on open descriptors into the soft one, unless the two are already equal.
 */
#include "platform/process/descriptor_limit.h"

#include <sys/resource.h>

namespace tandrel::platform::process {

void raiseDescriptorLimitToHard() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace tandrel::platform::process
