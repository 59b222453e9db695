#pragma once

// Context switches (voluntary and not) and CPU time (nanoseconds, from
// schedstat) of a process since a start, counting threads that began or
// ended in between: each thread's last reading is kept, so a thread that
// exits takes only what it did after its last sample with it. Sample often
// (once a second) for the counts to hold.
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "common/process_footprint.h"

namespace tandrel::bench {

class ThreadTally {
 public:
  explicit ThreadTally(pid_t pid) : pid_(pid) {}

  // Reads every thread now.
  void sample() {
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
      const std::string status = testing::readFile(task.path() / "status");
      if (status.empty()) continue;
      Reading reading;
      reading.switches =
          statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
      reading.cpuNanoseconds = std::atoll(testing::readFile(task.path() / "schedstat").c_str());
      reading.name = statusText(status, "Name");
      if (task.path().filename() == std::to_string(pid_)) reading.name += " (main)";
      // A thread born since the start counts from 0.
      last_[task.path().filename().string()] = reading;
    }
    if (!started_) {
      base_ = last_;
      started_ = true;
    }
  }

  // Since the first sample.
  long long switches() const { return sum(&Reading::switches); }
  double cpuSeconds() const { return static_cast<double>(sum(&Reading::cpuNanoseconds)) / 1e9; }

  // Since the first sample, per thread name (threads of one name summed),
  // busiest first.
  struct Named {
    std::string name;
    int threads = 0;
    long long switches = 0;
    double cpuSeconds = 0;
  };
  std::vector<Named> byName() const {
    std::map<std::string, Named> named;
    for (const auto& [tid, reading] : last_) {
      const auto base = base_.find(tid);
      const bool known = base != base_.end();
      Named& entry = named[reading.name];
      entry.name = reading.name;
      ++entry.threads;
      entry.switches += reading.switches - (known ? base->second.switches : 0);
      entry.cpuSeconds +=
          static_cast<double>(reading.cpuNanoseconds - (known ? base->second.cpuNanoseconds : 0)) / 1e9;
    }
    std::vector<Named> sorted;
    for (auto& [name, entry] : named) sorted.push_back(std::move(entry));
    std::sort(sorted.begin(), sorted.end(), [](const Named& a, const Named& b) { return a.switches > b.switches; });
    return sorted;
  }

 private:
  struct Reading {
    long long switches = 0;
    long long cpuNanoseconds = 0;
    std::string name;
  };

  long long sum(long long Reading::*field) const {
    long long total = 0;
    for (const auto& [tid, reading] : last_) {
      const auto base = base_.find(tid);
      total += reading.*field - (base == base_.end() ? 0 : base->second.*field);
    }
    return total;
  }

  pid_t pid_;
  bool started_ = false;
  std::map<std::string, Reading> base_;  // per thread id, at the first sample
  std::map<std::string, Reading> last_;  // per thread id, at its last sample
};

}  // namespace tandrel::bench
