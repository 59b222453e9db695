#include "runtime/polling_session_lock_monitor.h"

#include <utility>

#include "base/queue_check.h"

namespace tandrel::runtime {

std::shared_ptr<PollingSessionLockMonitor> PollingSessionLockMonitor::create(
    base::Executor& main, std::shared_ptr<base::Executor> readerQueue,
    std::shared_ptr<CompanionSessionLockReading> reader) {
  return std::shared_ptr<PollingSessionLockMonitor>(
      new PollingSessionLockMonitor(main, std::move(readerQueue), std::move(reader)));
}

PollingSessionLockMonitor::PollingSessionLockMonitor(base::Executor& main,
                                                     std::shared_ptr<base::Executor> readerQueue,
                                                     std::shared_ptr<CompanionSessionLockReading> reader)
    : main_(main),
      toMain_(std::make_shared<base::ExecutorRelay>(main)),
      readerQueue_(std::move(readerQueue)),
      reader_(std::move(reader)) {}

// A poll still scheduled finds the monitor gone; a reading still under way
// finds the relay closed.
PollingSessionLockMonitor::~PollingSessionLockMonitor() { toMain_->close(); }

void PollingSessionLockMonitor::start() {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (running_) return;
  running_ = true;
  ++generation_;
  requestReading();
}

void PollingSessionLockMonitor::stop() {
  TANDREL_CHECK_ON_QUEUE(main_);
  running_ = false;
  ++generation_;
  pollTask_.cancel();
  isLocked_.reset();
}

void PollingSessionLockMonitor::requestReading() {
  std::weak_ptr<PollingSessionLockMonitor> weak = weak_from_this();
  readerQueue_->post([weak, toMain = toMain_, reader = reader_, generation = generation_] {
    std::optional<bool> reading = reader->currentSessionLockState();
    toMain->post([weak, generation, reading] {
      if (auto self = weak.lock()) self->take(generation, reading);
    });
  });
}

// The next reading is asked for on the interval's first beat at least half
// an interval after this one arrived, so a slow system never has readings
// pile up.
void PollingSessionLockMonitor::take(std::uint64_t generation, std::optional<bool> reading) {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (generation != generation_ || !running_) return;
  std::weak_ptr<PollingSessionLockMonitor> weak = weak_from_this();
  pollTask_ = main_.postOnBeat(kPollInterval, [weak, generation] {
    auto self = weak.lock();
    if (self && self->generation_ == generation && self->running_) self->requestReading();
  });
  if (!reading || reading == isLocked_) return;
  isLocked_ = reading;
  if (onChange_) onChange_(*reading);
}

}  // namespace tandrel::runtime
