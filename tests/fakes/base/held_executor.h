#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "base/executor.h"

namespace tandrel::testing {

// A queue whose work waits until the test releases it, so a test can act
// while something is queued. Delayed work waits the same way, delay ignored.
class HeldExecutor final : public base::Executor {
 public:
  void post(Work work) override {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(work));
  }
  base::DelayedTask postAfter(Duration, Work work) override {
    post(std::move(work));
    return {};
  }
  bool isCurrent() const override { return running_; }

  std::size_t heldCount() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Runs what is held now, in order; returns how many ran.
  std::size_t release() {
    std::deque<Work> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(held_);
    }
    running_ = true;
    for (auto& item : work) item();
    running_ = false;
    return work.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Work> held_;
  bool running_ = false;
};

}  // namespace tandrel::testing
