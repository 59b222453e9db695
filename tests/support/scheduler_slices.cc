/*
 * Reads thread slices from the scheduler's text in /proc, either to count the threads that have a
 * given slice or to see whether a request for a short one took effect.
 */
#include "support/scheduler_slices.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process/short_scheduler_slice.h"

namespace tandrel::testing {
namespace {

std::chrono::nanoseconds sliceOf(const std::filesystem::path& task) {
  std::ifstream in(task / "sched");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const auto colon = line.find(':');
    // For a line such as "se.slice : 3000000" this parses the part after the colon, giving 3 ms.
    if (colon != std::string::npos) return std::chrono::nanoseconds(std::stoll(line.substr(colon + 1)));
  }
  // Zero stands for a slice that is not listed.
  return {};
}

}  // namespace

std::size_t threadsWithSchedulerSlice(std::chrono::nanoseconds slice) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (sliceOf(task.path()) == slice) ++count;
  }
  return count;
}

bool kernelTakesThreadSlices() {
  bool takes = false;
  // The request is made on a separate thread, leaving the caller's slice alone.
  std::thread([&takes] {
    platform::requestShortSchedulerSlice();
    takes = sliceOf("/proc/thread-self") == platform::kShortSchedulerSlice;
  }).join();
  return takes;
}

}  // namespace tandrel::testing
