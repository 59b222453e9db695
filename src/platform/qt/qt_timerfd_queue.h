#pragma once

#include <time.h>

#include <memory>
#include <mutex>

#include "base/executor.h"
#include "platform/asio/timerfd_schedule.h"

class QSocketNotifier;

namespace tandrel::platform {

// Delayed work on the GUI thread's own event loop: one timerfd on `clock`
// (CLOCK_MONOTONIC, or CLOCK_BOOTTIME to count through a suspend) watched
// by a socket notifier, so a delay wakes the GUI thread alone. Build, shut
// down and destroy on the GUI thread; post from any thread. A cancelled
// task is dropped when its time comes.
class QtTimerfdQueue {
 public:
  // None when the kernel gives no timerfd (out of descriptors).
  static std::unique_ptr<QtTimerfdQueue> create(clockid_t clock);
  QtTimerfdQueue(const QtTimerfdQueue&) = delete;
  QtTimerfdQueue& operator=(const QtTimerfdQueue&) = delete;
  ~QtTimerfdQueue();

  // Any thread; `work` runs on the GUI thread.
  base::DelayedTask postAfter(base::Executor::Duration delay, base::Executor::Work work);
  // Any thread; due on the next beat of `period` on the queue's clock.
  base::DelayedTask postOnBeat(base::Executor::Duration period, base::Executor::Work work);
  // Closes the timerfd; work not yet due never runs.
  void shutdown();

 private:
  explicit QtTimerfdQueue(TimerfdSchedule schedule);
  void fire();

  std::mutex mutex_;
  TimerfdSchedule schedule_;  // guarded by mutex_
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tandrel::platform
