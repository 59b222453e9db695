#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/executor.h"
#include "ui/core/companion_menu_snapshot.h"

namespace tandrel::ui {

// Hides a pairing code in the tray window once its invitation has expired.
// Waits on the continuous clock while the window is shown; when the wait
// ends it decides again from the wall-clock expiry, so a suspend neither
// hides a code early nor keeps an expired one. Main thread only.
class CompanionInvitationExpiryWatcher {
 public:
  struct Invitation {
    std::string id;
    CompanionMenuSnapshot::Date expiresAt;
    bool operator==(const Invitation&) const = default;
  };

  // `expired` runs whenever expiredInvitationID changes.
  CompanionInvitationExpiryWatcher(base::Executor& executor, const base::WallClock& clock,
                                   std::function<void()> expired);
  ~CompanionInvitationExpiryWatcher();
  CompanionInvitationExpiryWatcher(const CompanionInvitationExpiryWatcher&) = delete;
  CompanionInvitationExpiryWatcher& operator=(const CompanionInvitationExpiryWatcher&) = delete;

  // The open invitation now; a new id starts a new wait.
  void setInvitation(std::optional<Invitation> invitation);
  // Waits only while the window is shown; hiding cancels and changes nothing.
  void setShown(bool shown);

  const std::optional<std::string>& expiredInvitationID() const { return expiredInvitationID_; }
  bool isWaiting() const { return wait_.isScheduled(); }

 private:
  void restart();
  void run();

  base::Executor& executor_;
  const base::WallClock& clock_;
  std::function<void()> expired_;
  std::optional<Invitation> invitation_;
  std::optional<std::string> expiredInvitationID_;
  bool shown_ = false;
  base::DelayedTask wait_;
};

}  // namespace tandrel::ui
