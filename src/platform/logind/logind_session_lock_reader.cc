#include "platform/logind/logind_session_lock_reader.h"

#include "base/log.h"

namespace tandrel::platform {
namespace {

constexpr base::Logger kLog("session-lock");
constexpr std::size_t kLoggedErrorLimit = 512;

}  // namespace

// Said once, so a machine without logind does not log every second.
void LogindSessionLockReader::reportUnknown(const DBusCallError& error) {
  if (reportedUnknown_) return;
  reportedUnknown_ = true;
  kLog.notice("The session lock state is unknown: " + base::printable(error.text(), kLoggedErrorLimit));
}

std::optional<bool> LogindSessionLockReader::currentSessionLockState() {
  auto path = client_.sessionPath();
  if (!path) {
    reportUnknown(path.error());
    client_.forget();
    return std::nullopt;
  }
  auto bus = client_.systemBus();
  if (!bus) {
    reportUnknown(bus.error());
    return std::nullopt;
  }
  auto lockedHint = (*bus)->booleanProperty(kLogindService, path->c_str(), kLogindSession, "LockedHint");
  if (lockedHint && *lockedHint) return true;
  auto active = (*bus)->booleanProperty(kLogindService, path->c_str(), kLogindSession, "Active");
  if (active) {
    reportedUnknown_ = false;
    return !*active;
  }
  reportUnknown(active.error());
  // The session may have gone, or logind restarted: look it up afresh.
  client_.forget();
  return std::nullopt;
}

}  // namespace tandrel::platform
