#pragma once

#include <functional>
#include <optional>

namespace tandrel::runtime {

// Watches whether the user's login session is locked, while started. Used
// on the runtime's main executor only; the change handler runs there,
// possibly from inside start(). A monitor whose readings block reads off
// the main executor and reports the first reading when it arrives.
class SessionLockMonitor {
 public:
  using ChangeHandler = std::function<void(bool isLocked)>;

  virtual ~SessionLockMonitor() = default;

  // Starts watching unless it already does; reads the state at once and
  // reports it when it is known and new.
  virtual void start() = 0;
  // Stops watching and forgets the state, so the next start reports afresh.
  virtual void stop() = 0;
  // The last known state; none while unknown or stopped.
  virtual std::optional<bool> isLocked() const = 0;
  // Called with every known state that differs from the previous one.
  virtual void setChangeHandler(ChangeHandler handler) = 0;
};

}  // namespace tandrel::runtime
