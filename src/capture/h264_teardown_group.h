#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/executor.h"

namespace tandrel::capture {

// Tracks one engine's teardown: made pending, completed by leave() once the
// session's invalidation has returned. Waiters are told on their executor.
class H264TeardownGroup {
 public:
  H264TeardownGroup() = default;
  H264TeardownGroup(const H264TeardownGroup&) = delete;
  H264TeardownGroup& operator=(const H264TeardownGroup&) = delete;

  void leave();  // later calls do nothing
  bool isComplete() const;

  // Posts `work` to `executor` when complete (at once when it already is).
  void notify(std::shared_ptr<base::Executor> executor, base::Executor::Work work);

 private:
  struct Waiter {
    std::shared_ptr<base::Executor> executor;
    base::Executor::Work work;
  };
  mutable std::mutex mutex_;
  bool complete_ = false;        // guarded by mutex_
  std::vector<Waiter> waiters_;  // guarded by mutex_
};

}  // namespace tandrel::capture
