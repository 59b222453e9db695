#pragma once

#include <chrono>

namespace tandrel::platform {

// A frame's work on one thread takes a few milliseconds; the default slice
// is about 3.
inline constexpr std::chrono::nanoseconds kShortSchedulerSlice{500'000};

// Asks the scheduler for short time slices for the calling thread and the
// threads it starts afterwards: a thread that wakes on a loaded machine
// then gets a CPU sooner, for the same fair share. Meant for the threads a
// picture passes on its way to the device. Kernels without it (before 6.12)
// leave the default; nothing needs a privilege.
void requestShortSchedulerSlice();

}  // namespace tandrel::platform
