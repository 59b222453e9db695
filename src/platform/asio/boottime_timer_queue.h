#pragma once

#include <functional>
#include <memory>
#include <mutex>

// GCC 12 sees a possible null thread-info in Asio's inlined reactor code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#pragma GCC diagnostic pop

#include "base/executor.h"
#include "platform/asio/timerfd_schedule.h"

namespace tandrel::platform {

// Delayed work on CLOCK_BOOTTIME, which keeps counting while the system is
// suspended (the monotonic clock of Asio's timers stops). One timerfd per
// queue is armed at the earliest due time and waited for on the strand;
// work runs on the strand. A cancelled task is dropped when its time comes.
class BoottimeTimerQueue : public std::enable_shared_from_this<BoottimeTimerQueue> {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;

  // None when the kernel gives no timerfd (out of descriptors).
  static std::shared_ptr<BoottimeTimerQueue> create(Strand strand);
  BoottimeTimerQueue(const BoottimeTimerQueue&) = delete;
  BoottimeTimerQueue& operator=(const BoottimeTimerQueue&) = delete;
  ~BoottimeTimerQueue();

  // Any thread.
  base::DelayedTask postAfter(base::Executor::Duration delay, base::Executor::Work work);
  // Closes the timerfd; work not yet due never runs. Any thread.
  void shutdown();

 private:
  BoottimeTimerQueue(Strand strand, TimerfdSchedule schedule);
  void waitLocked();  // with mutex_ held
  void fire();        // on the strand

  Strand strand_;
  std::mutex mutex_;
  TimerfdSchedule schedule_;                   // guarded by mutex_
  asio::posix::stream_descriptor descriptor_;  // waits on schedule_'s descriptor; guarded by mutex_
  bool waiting_ = false;                       // guarded by mutex_
};

}  // namespace tandrel::platform
