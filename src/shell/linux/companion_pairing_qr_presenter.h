#pragma once

#include <functional>

#include "app/companion_pairing_qr_presenting.h"

namespace tandrel::app {

// Sends a pairing QR code to the window that shows it: the first-launch
// window while no device is paired, else the pairing QR window. A missing
// window answers failed. Main executor.
class CompanionPairingQRPresenter : public CompanionPairingQRPresenting {
 public:
  using Show = std::function<CompanionPairingQRPresentation(const CompanionPairingQRContent&)>;

  std::function<bool()> hasPairedDevice;
  Show showInFirstLaunchWindow;
  Show showInQRWindow;

  CompanionPairingQRPresentation showPairingQR(const CompanionPairingQRContent& content) override;
};

}  // namespace tandrel::app
