#pragma once

#include <mutex>

#include "base/executor.h"

namespace tandrel::base {

// Hands results from a thread that may outlive its owner (a blocking call
// that hangs past shutdown) to the owner's executor. The owner closes it as
// it goes; from then on work is dropped, so a call that returns late
// touches neither the owner nor an executor that went with it. Workers
// hold it by shared_ptr.
class ExecutorRelay {
 public:
  // `target` must outlive close().
  explicit ExecutorRelay(Executor& target) : target_(&target) {}
  ExecutorRelay(const ExecutorRelay&) = delete;
  ExecutorRelay& operator=(const ExecutorRelay&) = delete;

  // Posts `work` to the target unless closed. Any thread.
  void post(Executor::Work work);
  // Drops all later work; returns once no post is under way.
  void close();

 private:
  std::mutex mutex_;
  Executor* target_;  // guarded by mutex_; null once closed
};

}  // namespace tandrel::base
