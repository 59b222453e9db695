#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/executor.h"
#include "base/executor_relay.h"
#include "runtime/companion_session_lock_reading.h"
#include "runtime/session_lock_monitor.h"

namespace tandrel::runtime {

// The lock monitor: while started it reads the lock state once a second and
// reports each known state that differs from the last one. Readings block,
// so they run on the reader's queue and their results come back to the
// main executor; start() asks for the first reading at once, and it is
// reported when it arrives. A reading that was asked for before a stop is
// dropped. Main executor only.
class PollingSessionLockMonitor final : public SessionLockMonitor,
                                        public std::enable_shared_from_this<PollingSessionLockMonitor> {
 public:
  static constexpr std::chrono::seconds kPollInterval{1};

  // `main` must outlive the monitor; a reading that returns after the
  // monitor is gone is dropped.
  static std::shared_ptr<PollingSessionLockMonitor> create(base::Executor& main,
                                                           std::shared_ptr<base::Executor> readerQueue,
                                                           std::shared_ptr<CompanionSessionLockReading> reader);
  ~PollingSessionLockMonitor() override;

  void start() override;
  void stop() override;
  std::optional<bool> isLocked() const override { return isLocked_; }
  void setChangeHandler(ChangeHandler handler) override { onChange_ = std::move(handler); }

  bool isRunning() const { return running_; }

 private:
  PollingSessionLockMonitor(base::Executor& main, std::shared_ptr<base::Executor> readerQueue,
                            std::shared_ptr<CompanionSessionLockReading> reader);
  void requestReading();
  void take(std::uint64_t generation, std::optional<bool> reading);

  base::Executor& main_;
  const std::shared_ptr<base::ExecutorRelay> toMain_;  // readings back to main_
  const std::shared_ptr<base::Executor> readerQueue_;
  const std::shared_ptr<CompanionSessionLockReading> reader_;
  std::optional<bool> isLocked_;
  ChangeHandler onChange_;
  bool running_ = false;
  std::uint64_t generation_ = 0;  // advanced by every start and stop
  base::DelayedTask pollTask_;
};

}  // namespace tandrel::runtime
