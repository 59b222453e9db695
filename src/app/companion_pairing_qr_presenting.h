#pragma once

#include "app/companion_pairing_qr_content.h"

namespace tandrel::app {

// Shows a pairing QR code on this desktop: in the first-launch window while
// no device is paired, else in the pairing QR window. Main executor.
class CompanionPairingQRPresenting {
 public:
  virtual ~CompanionPairingQRPresenting() = default;
  // Whether a window now shows the content (false when the QR image could
  // not be drawn or no window can be made).
  virtual bool showPairingQR(const CompanionPairingQRContent& content) = 0;
};

}  // namespace tandrel::app
