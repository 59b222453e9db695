/*
 * Shows the pairing code in the QR window once a device is paired, otherwise in the first-launch
 * window; an unset callback counts as unpaired or not shown.
 */
#include "app/linux/companion_pairing_qr_presenter.h"

namespace tandrel::app {

bool CompanionPairingQRPresenter::showPairingQR(const CompanionPairingQRContent& content) {
  const bool paired = hasPairedDevice && hasPairedDevice();
  const Show& show = paired ? showInQRWindow : showInFirstLaunchWindow;
  return show ? show(content) : false;
}

}  // namespace tandrel::app
