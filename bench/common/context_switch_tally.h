#pragma once

// Context switches (voluntary and not) of a process since a start, counting
// threads that began or ended in between: each thread's last reading is
// kept, so a thread that exits takes only the switches after its last
// sample with it. Sample often (once a second) for the count to hold.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "common/process_footprint.h"

namespace tandrel::bench {

class ContextSwitchTally {
 public:
  explicit ContextSwitchTally(pid_t pid) : pid_(pid) {}

  // Reads every thread now.
  void sample() {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const std::string status = testing::readFile(task.path() / "status");
      if (status.empty()) continue;
      const long long switches =
          statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
      // A thread born since the start counts from 0.
      last_[task.path().filename().string()] = switches;
    }
    if (!started_) {
      base_ = last_;
      started_ = true;
    }
  }

  // The switches since the first sample.
  long long total() const {
    long long sum = 0;
    for (const auto& [tid, switches] : last_) {
      const auto base = base_.find(tid);
      sum += switches - (base == base_.end() ? 0 : base->second);
    }
    return sum;
  }

 private:
  pid_t pid_;
  bool started_ = false;
  std::map<std::string, long long> base_;  // per thread id, at the first sample
  std::map<std::string, long long> last_;  // per thread id, at its last sample
};

}  // namespace tandrel::bench
