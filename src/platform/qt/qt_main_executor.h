#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "base/executor.h"

namespace asio {
class io_context;
}

namespace tandrel::platform {

class BoottimeTimerQueue;
class QtTimerfdQueue;

// The main executor on Qt's event loop, so that work which touches the
// clipboard or windows runs on the GUI thread. Delays are timerfds that
// Qt's loop watches, so a delay wakes the GUI thread alone; without a
// timerfd they are Asio timers on `timers`, which post into Qt when they
// expire. Build and destroy it on the GUI thread while the
// QCoreApplication exists; post from any thread. Work posted after it is
// gone, or still queued when it goes, is dropped.
class QtMainExecutor final : public base::Executor {
 public:
  // `timers` must outlive this and be run by threads of its own.
  explicit QtMainExecutor(asio::io_context& timers);
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;
  ~QtMainExecutor() override;

  // Executor interface.
  void post(Work work) override;
  base::DelayedTask postAfter(Duration delay, Work work) override;
  // On CLOCK_BOOTTIME: a deadline that passed during a suspend runs at the
  // resume.
  base::DelayedTask postAfterContinuous(Duration delay, Work work) override;
  // On CLOCK_BOOTTIME's beat, where the watchdog's probes land too.
  base::DelayedTask postOnBeat(Duration period, Work work) override;
  bool isCurrent() const override;

 private:
  struct Target;  // shared with expiring timers

  asio::io_context& timers_;
  std::shared_ptr<Target> target_;
  const std::unique_ptr<QtTimerfdQueue> uptimeQueue_;      // none: Asio's timers
  const std::unique_ptr<QtTimerfdQueue> continuousQueue_;  // none: a BoottimeTimerQueue
  std::mutex continuousMutex_;
  std::shared_ptr<BoottimeTimerQueue> continuousTimers_;  // made on first use; guarded by continuousMutex_
  const std::thread::id guiThread_;
};

}  // namespace tandrel::platform
