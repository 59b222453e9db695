/*
 * Turns one control request into reply bytes by calling the functions it is given. Status reads
 * two values, showMenu runs an action, and a pairing request passes through a permission check,
 * content creation and presentation, each of which can end it with an error reply. Except for
 * showMenu, the functions a request uses must be set, and pairing also needs the clock.
 */
#include "app/companion_control_request_handler.h"

#include <algorithm>
#include <chrono>

#include "app/companion_control_replies.h"

namespace tandrel::app {
namespace {

std::string pairingQRReply(const ControlRequestHandlerDependencies& dependencies) {
  // Error replies are built against this one instant; the success reply reads the clock again,
  // because making and showing the code takes time.
  const auto now = dependencies.clock->now();
  auto failure = [&](const CompanionPairingQRError& error) { return error.commandReply(now).jsonData(); };
  // A paired device short-circuits the test, so the permission refresh does not run at all then.
  if (!dependencies.hasPairedDevice() && !dependencies.refreshPermissionsReadyWithoutRestart()) {
    return failure(CompanionPairingQRError::of(CompanionPairingQRError::Kind::permissionsRequired));
  }
  auto content = dependencies.makePairingQRContent();
  if (!content) return failure(content.error());
  switch (dependencies.showPairingQR(*content)) {
    case CompanionPairingQRPresentation::shown:
      break;
    case CompanionPairingQRPresentation::closedBeforeShown:
      return failure(CompanionPairingQRError::of(CompanionPairingQRError::Kind::starting));
    case CompanionPairingQRPresentation::failed:
      return failure(CompanionPairingQRError::of(CompanionPairingQRError::Kind::qrUnavailable));
  }
  CompanionCommandReply shown;
  // Whole seconds left, rounded down, never below 0.
  auto left = std::chrono::floor<std::chrono::seconds>(content->expiresAt - dependencies.clock->now()).count();
  // For example, 119.6 seconds left gives 119, and 0.4 seconds past expiry floors to -1 and is
  // raised to 0.
  shown.expiresInSeconds = std::max<std::int64_t>(0, left);
  shown.window = "shown";
  return shown.jsonData();
}

}  // namespace

std::string handleControlRequest(CompanionControlRequest request, const ControlRequestHandlerDependencies& dependencies) {
  switch (request) {
    case CompanionControlRequest::status:
      return CompanionControlStatusReply{dependencies.streamingClientCount(), dependencies.screenCapturePreflight()}
          .jsonData();
    case CompanionControlRequest::pairingQR:
      return pairingQRReply(dependencies);
    case CompanionControlRequest::showMenu:
      if (dependencies.showMenu) dependencies.showMenu();
      return {};
  }
  return {};
}

}  // namespace tandrel::app
