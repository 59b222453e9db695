/*
 * Runs posted work on a virtual clock instead of real time. Executors put their items into the
 * scheduler's one queue, ordered by due time and then by posting order, and runUntilIdle() or
 * advance() takes them out one at a time. While an item runs, its executor sits on top of a
 * thread-local stack, which is what isCurrent() reads.
 */
#include "base/manual_executor.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace tandrel::base {
namespace {

// The manual executors whose work or Scope this thread is in, newest last.
thread_local std::vector<const ManualExecutor*> currentExecutors;

}  // namespace

ManualScheduler::ManualScheduler() = default;
ManualScheduler::~ManualScheduler() = default;

ManualExecutor& ManualScheduler::makeExecutor() {
  executors_.push_back(std::make_unique<ManualExecutor>(*this));
  return *executors_.back();
}

void ManualScheduler::schedule(Duration due, Item item) {
  std::lock_guard lock(mutex_);
  // A due time in the past is raised to the present, and the order number keeps items with equal
  // times first in, first out.
  queue_.emplace(std::make_pair(std::max(due, now_), nextOrder_++), std::move(item));
}

bool ManualScheduler::runOneDueAt(Duration time, bool& ran) {
  ran = false;
  Item item;
  {
    // The lock ends before the work runs, since work may post again and the mutex is not
    // recursive.
    std::lock_guard lock(mutex_);
    auto first = queue_.begin();
    if (first == queue_.end() || first->first.first > time) return false;
    // Time stops at each item's due time: in an advance by 10 from 0, an item due at 4 reads now()
    // as 4, and what it posts with a delay of 3 still runs, at 7.
    now_ = std::max(now_, first->first.first);
    item = std::move(first->second);
    queue_.erase(first);
  }
  if (item.cancelled && *item.cancelled) return true;
  {
    ManualExecutor::Scope running(*item.executor);
    item.work();
  }
  ran = true;
  return true;
}

std::size_t ManualScheduler::runUntilIdle() {
  std::size_t count = 0;
  bool ran = false;
  while (runOneDueAt(now(), ran)) count += ran ? 1 : 0;
  return count;
}

void ManualScheduler::advance(Duration by) {
  Duration target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + by;
  }
  bool ran = false;
  while (runOneDueAt(target, ran)) {
  }
  std::lock_guard lock(mutex_);
  now_ = target;
}

ManualScheduler::Duration ManualScheduler::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualScheduler::pendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

ManualExecutor::ManualExecutor()
    : ownScheduler_(std::make_unique<ManualScheduler>()), scheduler_(ownScheduler_.get()) {}

ManualExecutor::ManualExecutor(ManualScheduler& scheduler) : scheduler_(&scheduler) {}

ManualExecutor::~ManualExecutor() = default;

bool ManualExecutor::isCurrent() const { return !currentExecutors.empty() && currentExecutors.back() == this; }

ManualExecutor::Scope::Scope(const ManualExecutor& executor) : executor_(executor) {
  currentExecutors.push_back(&executor);
}

ManualExecutor::Scope::~Scope() {
  // Searches from the newest entry, as one executor can be on the stack twice; next(last).base()
  // is the forward iterator to the entry found.
  auto last = std::find(currentExecutors.rbegin(), currentExecutors.rend(), &executor_);
  if (last != currentExecutors.rend()) currentExecutors.erase(std::next(last).base());
}

void ManualExecutor::post(Work work) {
  scheduler_->schedule(scheduler_->now(), {this, std::move(work), nullptr});
}

DelayedTask ManualExecutor::postAfter(Executor::Duration delay, Work work) {
  auto cancelled = std::make_shared<bool>(false);
  scheduler_->schedule(scheduler_->now() + delay, {this, std::move(work), cancelled});
  return DelayedTask(cancelled);
}

}  // namespace tandrel::base
