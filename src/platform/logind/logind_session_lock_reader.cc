#include "platform/logind/logind_session_lock_reader.h"

namespace tandrel::platform {

std::optional<bool> LogindSessionLockReader::currentSessionLockState() {
  auto path = client_.sessionPath();
  if (!path) {
    client_.forget();
    return std::nullopt;
  }
  auto bus = client_.systemBus();
  if (!bus) return std::nullopt;
  auto lockedHint = (*bus)->booleanProperty(kLogindService, path->c_str(), kLogindSession, "LockedHint");
  if (lockedHint && *lockedHint) return true;
  auto active = (*bus)->booleanProperty(kLogindService, path->c_str(), kLogindSession, "Active");
  if (active) return !*active;
  // The session may have gone, or logind restarted: look it up afresh.
  client_.forget();
  return std::nullopt;
}

}  // namespace tandrel::platform
