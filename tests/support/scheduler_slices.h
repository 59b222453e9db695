#pragma once

#include <chrono>
#include <cstddef>

namespace tandrel::testing {

// How many threads of this process the scheduler gives `slice`, from
// /proc/self/task/*/sched (kernels from 6.6 list each thread's slice).
std::size_t threadsWithSchedulerSlice(std::chrono::nanoseconds slice);

// Whether this kernel lets a thread choose its slice (6.12 on): asked on a
// thread of its own, which ends.
bool kernelTakesThreadSlices();

}  // namespace tandrel::testing
