/*
 * Tracks who holds the stream: claim takes or refuses it, release gives it back, and set publishes
 * the resulting idleness.
 */
#include "runtime/companion_stream_lease.h"

#include <utility>

namespace tandrel::runtime {

CompanionStreamLease::ClaimResult CompanionStreamLease::claim(const base::Uuid& me, const TakeOverCheck& canTakeOver) {
  if (isIdle()) {
    set(Owned{me});
    return Acquired{};
  }
  if (const auto* owned = std::get_if<Owned>(&state_)) {
    if (owned->sessionID == me) return AlreadyOwner{};
    if (!canTakeOver(owned->sessionID)) return Busy{};
    // Copied first, because owned points into state_, which the next line overwrites.
    const base::Uuid previous = owned->sessionID;
    set(Owned{me});
    return Replaced{previous};
  }
  const auto& releasing = std::get<Releasing>(state_);
  if (!canTakeOver(releasing.sessionID)) return Busy{};
  set(Owned{me});
  return Acquired{};
}

bool CompanionStreamLease::release(const base::Uuid& sessionID) {
  if (!isOwnedBy(sessionID) && !isReleasingBy(sessionID)) return false;
  set(Idle{});
  return true;
}

// State changes go through here, so the published idle flag cannot drift from state_.
void CompanionStreamLease::set(State state) {
  state_ = std::move(state);
  idle_.change(isIdle());
}

std::optional<base::Uuid> CompanionStreamLease::owner() const {
  if (const auto* owned = std::get_if<Owned>(&state_)) return owned->sessionID;
  return std::nullopt;
}

}  // namespace tandrel::runtime
