#pragma once

#include <QWidget>

#include "app/companion_first_launch_snapshot.h"
#include "ui/pairing_qr_expiry.h"

namespace tandrel::ui {

class FirstLaunchCodeBlock;
class FirstLaunchStepCard;
class PairingQRImage;
class UrlOpener;

// Everything the first-launch window draws for one snapshot: the header,
// the three step cards, the open-at-login switch and the closing note. It
// keeps no state and acts only through the actions; a new snapshot gets a
// new content, but for a new code, which it shows in place.
class FirstLaunchContent : public QWidget {
 public:
  FirstLaunchContent(const app::FirstLaunchSnapshot& snapshot, const app::FirstLaunchActions& actions,
                     UrlOpener& opener, PairingQRExpiry::Now now = {}, QWidget* parent = nullptr);

  FirstLaunchStepCard& pairingCard() const { return *pairingCard_; }
  // Shows a new invitation's code (and QR image) where the present one is,
  // for a snapshot that differs from this content's only in the code.
  void showCode(const app::FirstLaunchSnapshot::Pairing& pairing);

 private:
  FirstLaunchStepCard* permissionStep(const app::FirstLaunchSnapshot& snapshot, int index,
                                      const app::FirstLaunchActions& actions);
  FirstLaunchStepCard* pairingStep(const app::FirstLaunchSnapshot& snapshot, const app::FirstLaunchActions& actions,
                                   UrlOpener& opener, const PairingQRExpiry::Now& now);

  FirstLaunchStepCard* pairingCard_ = nullptr;
  FirstLaunchCodeBlock* codeBlock_ = nullptr;  // while a code shows
  PairingQRImage* qrImage_ = nullptr;          // while the QR shows
};

}  // namespace tandrel::ui
