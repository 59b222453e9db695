#pragma once

#include <time.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/executor.h"

namespace tandrel::platform {

// The pending work of a timer queue on one timerfd: each item with its due
// time on the descriptor's clock, the descriptor armed at the earliest.
// Owns the descriptor. Not locked: its queue serialises the calls.
class TimerfdSchedule {
 public:
  struct Entry {
    std::shared_ptr<bool> cancelled;  // written on the queue's executor only
    base::Executor::Work work;
  };

  // None when the kernel gives no timerfd (out of descriptors).
  static std::optional<TimerfdSchedule> create(clockid_t clock);
  TimerfdSchedule(TimerfdSchedule&& other) noexcept;
  TimerfdSchedule& operator=(TimerfdSchedule&&) = delete;
  ~TimerfdSchedule();

  int descriptor() const { return fd_; }
  bool isClosed() const { return fd_ < 0; }

  // Adds `work` due after `delay`; dropped (the handle still returned) once
  // closed.
  base::DelayedTask add(base::Executor::Duration delay, base::Executor::Work work);
  // Adds `work` due on the next beat of `period` (base/beat.h) on this
  // descriptor's clock, where other work of that period is due too.
  base::DelayedTask addOnBeat(base::Executor::Duration period, base::Executor::Work work);
  bool isEmpty() const { return entries_.empty(); }
  // Entries held, cancelled ones not swept yet included.
  std::size_t size() const { return entries_.size(); }
  // After the descriptor became readable: reads it, takes every entry now
  // due (and, now and then, the cancelled ones) and arms it for the next.
  std::vector<Entry> takeDue();
  // Drops every entry and closes the descriptor.
  void close();

  // Runs the entries that were not cancelled.
  static void run(std::vector<Entry>& due);

 private:
  static constexpr std::size_t kFirstSweep = 64;

  TimerfdSchedule(clockid_t clock, int fd) : clock_(clock), fd_(fd), sweepAt_(kFirstSweep) {}
  base::Executor::Duration now() const;
  base::DelayedTask addAt(base::Executor::Duration due, base::Executor::Work work);
  void arm(base::Executor::Duration due);

  clockid_t clock_;
  int fd_;
  std::multimap<base::Executor::Duration, Entry> entries_;  // by due time
  std::size_t sweepAt_;  // the size at which takeDue() drops cancelled entries
  std::optional<base::Executor::Duration> armedFor_;
};

}  // namespace tandrel::platform
