#pragma once

#include <optional>
#include <utility>

#include "runtime/session_lock_monitor.h"

namespace tandrel::testing {

// A lock monitor whose readings the test sets. Like the real one it reports
// a known state that differs from the last one, reads once on start and
// forgets the state on stop. Main executor only.
class FakeSessionLockMonitor final : public runtime::SessionLockMonitor {
 public:
  void start() override {
    ++startCount_;
    if (running_) return;
    running_ = true;
    take(reading_);
  }
  void stop() override {
    ++stopCount_;
    running_ = false;
    isLocked_.reset();
  }
  std::optional<bool> isLocked() const override { return isLocked_; }
  void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }

  // What the system reports from now on; taken at once while running.
  void setReading(std::optional<bool> reading) {
    reading_ = reading;
    if (running_) take(reading_);
  }

  bool isRunning() const { return running_; }
  int startCount() const { return startCount_; }
  int stopCount() const { return stopCount_; }

 private:
  void take(std::optional<bool> reading) {
    if (!reading || reading == isLocked_) return;
    isLocked_ = reading;
    if (handler_) handler_(*reading);
  }

  std::optional<bool> reading_;
  std::optional<bool> isLocked_;
  ChangeHandler handler_;
  bool running_ = false;
  int startCount_ = 0;
  int stopCount_ = 0;
};

}  // namespace tandrel::testing
