/*
 * Asks hasPairedDevice afresh on each call and forwards the content to one of two callbacks; an
 * unset hasPairedDevice counts as no paired device.
 */
#include "shell/linux/companion_pairing_qr_presenter.h"

namespace tandrel::app {

CompanionPairingQRPresentation CompanionPairingQRPresenter::showPairingQR(const CompanionPairingQRContent& content) {
  const bool paired = hasPairedDevice && hasPairedDevice();
  const Show& show = paired ? showInQRWindow : showInFirstLaunchWindow;
  return show ? show(content) : CompanionPairingQRPresentation::failed;
}

}  // namespace tandrel::app
