#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/companion_control_request.h"
#include "app/companion_pairing_qr_content.h"
#include "app/companion_pairing_qr_error.h"
#include "app/companion_pairing_qr_presenting.h"
#include "base/clock.h"
#include "base/expected.h"

namespace tandrel::app {

// What the delegate's control handler reads and does; every member is
// called on the main executor. The delegate fills them from its model.
struct ControlRequestHandlerDependencies {
  // The listener's server runtime's count; 0 without a runtime.
  std::function<std::int64_t()> streamingClientCount;
  // Whether this process may capture the screen now (never prompts).
  std::function<bool()> screenCapturePreflight;
  std::function<bool()> hasPairedDevice;
  // Refreshes the permission monitor with its relaunch state; true when
  // both permissions are ready and no restart is pending.
  std::function<bool()> refreshPermissionsReadyWithoutRestart;
  std::function<base::Expected<CompanionPairingQRContent, CompanionPairingQRError>()> makePairingQRContent;
  // Whether a window now shows the content; a window that closed before it
  // was shown is answered as still starting, so the command line asks again.
  std::function<CompanionPairingQRPresentation(const CompanionPairingQRContent&)> showPairingQR;
  std::function<void()> showMenu;
  const base::WallClock* clock = nullptr;  // outlives the handler
};

// The reply bytes for one request: the status reply, the pairing-QR command
// reply (a code shown, or why not), or empty for showMenu.
std::string handleControlRequest(CompanionControlRequest request, const ControlRequestHandlerDependencies& dependencies);

}  // namespace tandrel::app
