#include "platform/process/short_scheduler_slice.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tandrel::platform {
namespace {

// The kernel's struct sched_attr (version 1, 56 bytes), which glibc does
// not declare.
struct SchedulerAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for the normal policy: the slice, in nanoseconds
  std::uint64_t deadline;
  std::uint64_t period;
  std::uint32_t utilizationMinimum;
  std::uint32_t utilizationMaximum;
};

}  // namespace

void requestShortSchedulerSlice() {
  SchedulerAttributes attributes{};
  attributes.size = sizeof attributes;
  attributes.policy = SCHED_OTHER;
  attributes.nice = static_cast<std::int32_t>(::getpriority(PRIO_PROCESS, 0));
  attributes.runtime = static_cast<std::uint64_t>(kShortSchedulerSlice.count());
  ::syscall(SYS_sched_setattr, 0, &attributes, 0);
}

}  // namespace tandrel::platform
