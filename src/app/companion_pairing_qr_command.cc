/*
 * Sends the pairing QR request to the running copy and turns the result into a reply with an exit
 * code. The loop goes round again for a "starting" reply, or when the send failed and the app
 * isn't known to be absent. Both cases share one deadline, taken on entry.
 */
#include "app/companion_pairing_qr_command.h"

namespace tandrel::app {
namespace {

CommandOutcome outcomeOf(CompanionCommandReply reply) {
  // Read before the next line moves `reply` away.
  bool shown = !reply.error && reply.window == "shown";
  return {std::move(reply), shown ? 0 : 1};
}

}  // namespace

std::string notRunningMessage(const std::filesystem::path& executable) {
  return "Tandrel Companion isn't running. Open it with `\"" + executable.native() + "\"`, then run " +
         "--pairing-qr again.";
}

CommandOutcome runPairingQR(const PairingQRCommandDependencies& dependencies) {
  const auto deadline = dependencies.now() + kPairingQRDeadline;
  for (;;) {
    auto answer = dependencies.send(CompanionControlRequest::pairingQR, kControlExchangeTimeout);
    // A noReply failure counts as a missing answer, not as an absent app, so it ends the loop
    // without a retry.
    if (answer || answer.error() == CompanionControlSendFailure::noReply) {
      if (!answer || answer->empty()) {
        return outcomeOf(
            CompanionCommandReply::failure("noAnswer", "Tandrel Companion didn't answer. Try again in a few seconds."));
      }
      auto reply = CompanionCommandReply::decode(*answer);
      if (!reply) {
        return outcomeOf(CompanionCommandReply::failure("noAnswer", "Tandrel Companion sent an unreadable answer."));
      }
      // The deadline is checked before the sleep, so a last send can start about 0.5 s after the
      // 20 s are over. A "starting" reply after that is returned as it is.
      if (reply->error == "starting" && dependencies.now() < deadline) {
        dependencies.sleep(kPairingQRRetryStep);
        continue;
      }
      return outcomeOf(std::move(*reply));
    }
    auto running = dependencies.detectRunningCompanion();
    // Only a definite false ends the wait; an empty optional, where the probe could not tell,
    // retries just as true does.
    if (running == false) {
      return outcomeOf(CompanionCommandReply::failure("notRunning", notRunningMessage(dependencies.executable)));
    }
    if (dependencies.now() < deadline) {
      dependencies.sleep(kPairingQRRetryStep);
      continue;
    }
    return outcomeOf(CompanionCommandReply::failure(
        "outdatedInstance",
        "Tandrel Companion is running an older version without --pairing-qr. Quit and reopen it so it runs this "
        "version. Over SSH, run this command with the desktop session's XDG_RUNTIME_DIR so it reaches that session."));
  }
}

}  // namespace tandrel::app
