#include "platform/asio/timerfd_schedule.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/beat.h"

namespace tandrel::platform {
namespace {

using Duration = base::Executor::Duration;

timespec toTimespec(Duration value) {
  if (value <= Duration::zero()) value = Duration(1);  // zero would disarm
  timespec spec{};
  spec.tv_sec = static_cast<time_t>(value.count() / 1'000'000'000);
  spec.tv_nsec = static_cast<long>(value.count() % 1'000'000'000);
  return spec;
}

}  // namespace

std::optional<TimerfdSchedule> TimerfdSchedule::create(clockid_t clock) {
  const int fd = ::timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return TimerfdSchedule(clock, fd);
}

TimerfdSchedule::TimerfdSchedule(TimerfdSchedule&& other) noexcept
    : clock_(other.clock_),
      fd_(std::exchange(other.fd_, -1)),
      entries_(std::move(other.entries_)),
      sweepAt_(other.sweepAt_),
      armedFor_(other.armedFor_) {}

TimerfdSchedule::~TimerfdSchedule() { close(); }

Duration TimerfdSchedule::now() const {
  timespec now{};
  ::clock_gettime(clock_, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

base::DelayedTask TimerfdSchedule::add(Duration delay, base::Executor::Work work) {
  return addAt(now() + std::max(delay, Duration::zero()), std::move(work));
}

base::DelayedTask TimerfdSchedule::addOnBeat(Duration period, base::Executor::Work work) {
  return addAt(base::nextBeat(now(), period), std::move(work));
}

base::DelayedTask TimerfdSchedule::addAt(Duration due, base::Executor::Work work) {
  auto cancelled = std::make_shared<bool>(false);
  if (isClosed()) return base::DelayedTask(cancelled);
  entries_.emplace(due, Entry{cancelled, std::move(work)});
  if (!armedFor_ || due < *armedFor_) arm(due);
  return base::DelayedTask(cancelled);
}

std::vector<TimerfdSchedule::Entry> TimerfdSchedule::takeDue() {
  std::vector<Entry> due;
  if (isClosed()) return due;
  std::uint64_t expirations = 0;
  [[maybe_unused]] auto ignored = ::read(fd_, &expirations, sizeof expirations);
  const auto end = entries_.upper_bound(now());
  for (auto it = entries_.begin(); it != end; ++it) due.push_back(std::move(it->second));
  entries_.erase(entries_.begin(), end);
  // Cancelled work would wait for its due time: the deadlines of a flood of
  // connections, each cancelled within a moment, for the whole timeout.
  // Each time the map doubled they go out with the due work (run() skips
  // them), which bounds it at a constant cost per addition.
  if (entries_.size() >= sweepAt_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (*it->second.cancelled) {
        due.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    sweepAt_ = std::max(kFirstSweep, 2 * entries_.size());
  }
  armedFor_.reset();
  if (!entries_.empty()) arm(entries_.begin()->first);
  return due;
}

void TimerfdSchedule::close() {
  entries_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void TimerfdSchedule::run(std::vector<Entry>& due) {
  for (auto& entry : due) {
    if (!*entry.cancelled) entry.work();
  }
}

void TimerfdSchedule::arm(Duration due) {
  itimerspec spec{};
  spec.it_value = toTimespec(due);
  // An absolute time: on CLOCK_BOOTTIME a suspend does not move it.
  ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  armedFor_ = due;
}

}  // namespace tandrel::platform
