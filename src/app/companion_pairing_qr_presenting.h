#pragma once

#include <cstdint>

#include "app/companion_pairing_qr_content.h"

namespace tandrel::app {

// What became of a request to show a pairing QR code.
enum class CompanionPairingQRPresentation : std::uint8_t {
  shown,
  // A window was built but closed before it could be shown, because what it
  // would show was already no longer valid (the invitation was replaced or
  // the listener moved). Asking again soon gets a fresh code.
  closedBeforeShown,
  failed,  // the QR image could not be drawn, or no window can be made
};

// Shows a pairing QR code on this desktop: in the first-launch window while
// no device is paired, else in the pairing QR window. Main executor.
class CompanionPairingQRPresenting {
 public:
  virtual ~CompanionPairingQRPresenting() = default;
  virtual CompanionPairingQRPresentation showPairingQR(const CompanionPairingQRContent& content) = 0;
};

}  // namespace tandrel::app
