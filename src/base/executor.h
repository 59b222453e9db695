#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tandrel::base {

// A handle to work posted with a delay. cancel() keeps it from running if it
// has not started; dropping the handle does not cancel.
class DelayedTask {
 public:
  DelayedTask() = default;
  explicit DelayedTask(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}

  void cancel() {
    if (cancelled_) *cancelled_ = true;
    cancelled_.reset();
  }
  bool isScheduled() const { return cancelled_ && !*cancelled_; }

 private:
  // Shared with the posted work; read and written only on its executor.
  std::shared_ptr<bool> cancelled_;
};

// A serial queue: work posted to one executor runs one item at a time, in
// order. Every serial queue of the companion is one of these; production uses
// an Asio strand, tests a ManualExecutor with virtual time.
class Executor {
 public:
  using Work = std::function<void()>;
  using Duration = std::chrono::nanoseconds;

  virtual ~Executor() = default;

  // Runs `work` later, never inside this call. Safe from any thread.
  virtual void post(Work work) = 0;

  // Runs `work` after `delay` unless cancelled first. Safe from any thread;
  // cancel the handle on this executor.
  virtual DelayedTask postAfter(Duration delay, Work work) = 0;

  // Like postAfter, with the delay counted on the continuous clock, which
  // goes on while the system is suspended: a deadline that passed during a
  // suspend runs at the resume. Executors whose only time counts both ways
  // (virtual time in tests) use postAfter.
  virtual DelayedTask postAfterContinuous(Duration delay, Work work) { return postAfter(delay, std::move(work)); }

  // For periodic work: like postAfterContinuous, due on the next beat of
  // `period` (base/beat.h), so work of one period on this executor runs in
  // one wakeup. Executors without a shared clock (virtual time in tests)
  // wait `period` exactly.
  virtual DelayedTask postOnBeat(Duration period, Work work) { return postAfterContinuous(period, std::move(work)); }

  // True when the caller runs on this executor.
  virtual bool isCurrent() const = 0;
};

}  // namespace tandrel::base
