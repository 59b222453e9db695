/*
 * Records an invitation's id as expired once its time has passed and tells the owner.
 * setInvitation and setShown lead to restart, which drops the current wait and calls run; run
 * either posts itself again for the time left or records the id and calls back.
 */
#include "ui/core/companion_invitation_expiry_watcher.h"

#include <utility>

namespace tandrel::ui {

CompanionInvitationExpiryWatcher::CompanionInvitationExpiryWatcher(base::Executor& executor,
                                                                   const base::WallClock& clock,
                                                                   std::function<void()> expired)
    : executor_(executor), clock_(clock), expired_(std::move(expired)) {}

CompanionInvitationExpiryWatcher::~CompanionInvitationExpiryWatcher() { wait_.cancel(); }

void CompanionInvitationExpiryWatcher::setInvitation(std::optional<Invitation> invitation) {
  const auto key = [](const std::optional<Invitation>& i) { return i ? std::optional(i->id) : std::nullopt; };
  // The same id keeps its running wait, and run reads the new expiry when that ends: moved from
  // 10:05 to 10:08, it wakes at 10:05 and waits three minutes more.
  if (key(invitation) == key(invitation_)) {
    invitation_ = std::move(invitation);
    return;
  }
  invitation_ = std::move(invitation);
  restart();
}

void CompanionInvitationExpiryWatcher::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  restart();
}

void CompanionInvitationExpiryWatcher::restart() {
  wait_.cancel();
  if (shown_) run();
}

void CompanionInvitationExpiryWatcher::run() {
  if (!invitation_ || expiredInvitationID_ == invitation_->id) return;
  const auto left = invitation_->expiresAt - clock_.now();
  if (left > decltype(left)::zero()) {
    // The task is cancelled before this object goes away.
    wait_ = executor_.postAfterContinuous(std::chrono::duration_cast<base::Executor::Duration>(left),
                                          [this] { run(); });
    return;
  }
  // Recorded before the callback, so a callback that reads the id sees the new one.
  expiredInvitationID_ = invitation_->id;
  if (expired_) expired_();
}

}  // namespace tandrel::ui
