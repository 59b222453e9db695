#include "base/queue_check.h"

#include <cstdio>
#include <cstdlib>

namespace tandrel::base {

void checkOnQueue(const Executor& executor, const char* function, const char* queue) {
  if (executor.isCurrent()) return;
  // Straight to stderr: the log sink may itself belong to a queue.
  std::fprintf(stderr, "queue check failed: %s runs off its queue (%s)\n", function, queue);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tandrel::base
