#include "platform/asio/boottime_timer_queue.h"

#include <vector>

// GCC 12 sees a possible null thread-info in Asio's inlined reactor code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#pragma GCC diagnostic pop

namespace tandrel::platform {

std::shared_ptr<BoottimeTimerQueue> BoottimeTimerQueue::create(Strand strand) {
  auto schedule = TimerfdSchedule::create(CLOCK_BOOTTIME);
  if (!schedule) return nullptr;
  return std::shared_ptr<BoottimeTimerQueue>(new BoottimeTimerQueue(std::move(strand), std::move(*schedule)));
}

BoottimeTimerQueue::BoottimeTimerQueue(Strand strand, TimerfdSchedule schedule)
    : strand_(std::move(strand)), schedule_(std::move(schedule)), descriptor_(strand_, schedule_.descriptor()) {}

BoottimeTimerQueue::~BoottimeTimerQueue() { shutdown(); }

base::DelayedTask BoottimeTimerQueue::postAfter(base::Executor::Duration delay, base::Executor::Work work) {
  std::lock_guard lock(mutex_);
  auto task = schedule_.add(delay, std::move(work));
  if (!schedule_.isClosed() && !waiting_) waitLocked();
  return task;
}

void BoottimeTimerQueue::shutdown() {
  std::lock_guard lock(mutex_);
  if (schedule_.isClosed()) return;
  // The schedule closes the descriptor; the wait ends as cancelled.
  descriptor_.release();
  schedule_.close();
}

void BoottimeTimerQueue::waitLocked() {
  waiting_ = true;
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
                           if (!error) self->fire();
                         }));
}

void BoottimeTimerQueue::fire() {
  std::vector<TimerfdSchedule::Entry> due;
  {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    due = schedule_.takeDue();
    if (!schedule_.isEmpty()) waitLocked();
  }
  // `cancelled` is written on this strand only, so no lock is needed.
  TimerfdSchedule::run(due);
}

}  // namespace tandrel::platform
