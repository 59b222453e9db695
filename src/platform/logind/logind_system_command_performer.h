#pragma once

#include <chrono>
#include <optional>

#include "platform/logind/logind_client.h"
#include "runtime/companion_system_command_performing.h"

namespace tandrel::platform {

// Lock, log out and sleep over D-Bus; runs no program.
// - lock: logind's LockSession of our session, done once its LockedHint
//   turns true (logind only asks the screen locker, and succeeds even when
//   none listens).
// - sleep: logind's Suspend, when CanSuspend allows it.
// - log out: the desktop's session manager on the session bus (GNOME, MATE,
//   KDE Plasma, Xfce), which lets applications save their work; logind's
//   TerminateSession only when none of them runs.
// Blocks; call it from one queue, never the main executor.
class LogindSystemCommandPerformer final : public runtime::CompanionSystemCommandPerforming {
 public:
  struct Options {
    LogindOptions logind;
    std::chrono::milliseconds lockConfirmation{2000};
    std::chrono::milliseconds confirmationPoll{50};
  };

  explicit LogindSystemCommandPerformer(Options options) : options_(options), client_(std::move(options.logind)) {}

  std::optional<runtime::CompanionSystemCommandError> perform(protocol::CompanionSystemAction action) override;

 private:
  std::optional<runtime::CompanionSystemCommandError> lock();
  std::optional<runtime::CompanionSystemCommandError> sleep();
  std::optional<runtime::CompanionSystemCommandError> logOut();
  std::optional<runtime::CompanionSystemCommandError> terminateSession();
  bool waitForLockedHint();

  const Options options_;
  LogindClient client_;
};

}  // namespace tandrel::platform
