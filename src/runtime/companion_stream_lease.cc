#include "runtime/companion_stream_lease.h"

namespace tandrel::runtime {

CompanionStreamLease::ClaimResult CompanionStreamLease::claim(const base::Uuid& me, const TakeOverCheck& canTakeOver) {
  if (isIdle()) {
    state = Owned{me};
    return Acquired{};
  }
  if (const auto* owned = std::get_if<Owned>(&state)) {
    if (owned->sessionID == me) return AlreadyOwner{};
    if (!canTakeOver(owned->sessionID)) return Busy{};
    const base::Uuid previous = owned->sessionID;
    state = Owned{me};
    return Replaced{previous};
  }
  const auto& releasing = std::get<Releasing>(state);
  if (!canTakeOver(releasing.sessionID)) return Busy{};
  state = Owned{me};
  return Acquired{};
}

bool CompanionStreamLease::release(const base::Uuid& sessionID) {
  if (!isOwnedBy(sessionID) && !isReleasingBy(sessionID)) return false;
  state = Idle{};
  return true;
}

std::optional<base::Uuid> CompanionStreamLease::owner() const {
  if (const auto* owned = std::get_if<Owned>(&state)) return owned->sessionID;
  return std::nullopt;
}

}  // namespace tandrel::runtime
