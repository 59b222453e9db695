#pragma once

#include <optional>

#include "runtime/session_lock_monitor.h"

namespace tandrel::app {

// Without a system bus nobody can tell whether the session is locked: the
// state stays unknown and never changes.
class UnknownSessionLockMonitor final : public runtime::SessionLockMonitor {
 public:
  void start() override {}
  void stop() override {}
  std::optional<bool> isLocked() const override { return std::nullopt; }
  void setChangeHandler(ChangeHandler) override {}
};

}  // namespace tandrel::app
