/*
 * Runs completion callbacks once: notify() queues work until leave() sets the flag and posts it
 * directly from then on, with one mutex deciding on which side a work item falls.
 */
#include "capture/h264_teardown_group.h"

namespace tandrel::capture {

void H264TeardownGroup::leave() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    if (complete_) return;
    complete_ = true;
    waiters.swap(waiters_);
  }
  // Posted after the lock is released, so an executor that ran work inline could call back into
  // the group without deadlock.
  for (Waiter& waiter : waiters) waiter.executor->post(std::move(waiter.work));
}

bool H264TeardownGroup::isComplete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

void H264TeardownGroup::notify(std::shared_ptr<base::Executor> executor,
                               base::Executor::Work work) {
  {
    std::lock_guard lock(mutex_);
    if (!complete_) {
      waiters_.push_back({std::move(executor), std::move(work)});
      return;
    }
  }
  executor->post(std::move(work));
}

}  // namespace tandrel::capture
