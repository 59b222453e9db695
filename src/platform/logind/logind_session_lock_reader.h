#pragma once

#include "platform/logind/logind_client.h"
#include "runtime/companion_session_lock_reading.h"

namespace tandrel::platform {

// Our logind session's LockedHint and Active: a locked hint means locked;
// otherwise a session that is not the seat's active one (another user's is
// in front) counts as locked, an active one as unlocked. Unknown when logind
// or the session cannot be reached.
class LogindSessionLockReader final : public runtime::CompanionSessionLockReading {
 public:
  explicit LogindSessionLockReader(LogindOptions options) : client_(std::move(options)) {}
  std::optional<bool> currentSessionLockState() override;

 private:
  void reportUnknown(const DBusCallError& error);

  LogindClient client_;
  bool reportedUnknown_ = false;  // since the last known reading
};

}  // namespace tandrel::platform
