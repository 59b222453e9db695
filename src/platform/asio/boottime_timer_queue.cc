#include "platform/asio/boottime_timer_queue.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

// GCC 12 sees a possible null thread-info in Asio's inlined reactor code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#pragma GCC diagnostic pop

#include "base/clock.h"

namespace tandrel::platform {
namespace {

using Duration = base::Executor::Duration;

Duration bootNow() { return base::SystemClock::shared().continuousNow(); }

timespec toTimespec(Duration value) {
  if (value <= Duration::zero()) value = Duration(1);  // zero would disarm
  timespec spec{};
  spec.tv_sec = static_cast<time_t>(value.count() / 1'000'000'000);
  spec.tv_nsec = static_cast<long>(value.count() % 1'000'000'000);
  return spec;
}

}  // namespace

std::shared_ptr<BoottimeTimerQueue> BoottimeTimerQueue::create(Strand strand) {
  const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<BoottimeTimerQueue>(new BoottimeTimerQueue(std::move(strand), fd));
}

BoottimeTimerQueue::BoottimeTimerQueue(Strand strand, int timerFd)
    : strand_(std::move(strand)), descriptor_(strand_, timerFd) {}

base::DelayedTask BoottimeTimerQueue::postAfter(Duration delay, base::Executor::Work work) {
  auto cancelled = std::make_shared<bool>(false);
  const Duration due = bootNow() + std::max(delay, Duration::zero());
  std::lock_guard lock(mutex_);
  if (shutDown_) return base::DelayedTask(cancelled);
  entries_.emplace(due, Entry{cancelled, std::move(work)});
  if (!armedFor_ || due < *armedFor_) armLocked(due);
  if (!waiting_) waitLocked();
  return base::DelayedTask(cancelled);
}

void BoottimeTimerQueue::shutdown() {
  std::lock_guard lock(mutex_);
  if (shutDown_) return;
  shutDown_ = true;
  entries_.clear();
  std::error_code ignored;
  descriptor_.close(ignored);
}

void BoottimeTimerQueue::armLocked(Duration due) {
  itimerspec spec{};
  spec.it_value = toTimespec(due);
  // An absolute time on CLOCK_BOOTTIME: a suspend does not move it.
  ::timerfd_settime(descriptor_.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr);
  armedFor_ = due;
}

void BoottimeTimerQueue::waitLocked() {
  waiting_ = true;
  descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& error) {
                           if (!error) self->fire();
                         }));
}

void BoottimeTimerQueue::fire() {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (shutDown_) return;
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto ignored = ::read(descriptor_.native_handle(), &expirations, sizeof expirations);
    const Duration now = bootNow();
    auto end = entries_.upper_bound(now);
    for (auto it = entries_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    entries_.erase(entries_.begin(), end);
    armedFor_.reset();
    if (!entries_.empty()) armLocked(entries_.begin()->first);
    if (!entries_.empty()) waitLocked();
  }
  // `cancelled` is written on this strand only, so no lock is needed.
  for (auto& entry : due) {
    if (!*entry.cancelled) entry.work();
  }
}

}  // namespace tandrel::platform
