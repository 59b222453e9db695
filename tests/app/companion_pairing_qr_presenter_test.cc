// Which window a pairing QR code goes to: the first-launch window while no
// device is paired, else the pairing QR window; a missing one answers false.

#include <gtest/gtest.h>

#include "app/linux/companion_pairing_qr_presenter.h"

namespace tandrel::app {
namespace {

TEST(CompanionPairingQRPresenter, ChoosesTheWindowByWhetherADeviceIsPaired) {
  CompanionPairingQRContent content;
  content.verificationCode = "123456";
  for (const bool paired : {false, true}) {
    for (const bool shows : {false, true}) {
      SCOPED_TRACE(std::string(paired ? "paired" : "not paired") + (shows ? ", shown" : ", not shown"));
      std::vector<std::string> calls;
      CompanionPairingQRPresenter presenter;
      presenter.hasPairedDevice = [&] { return paired; };
      presenter.showInFirstLaunchWindow = [&](const CompanionPairingQRContent& shown) {
        calls.push_back("firstLaunch " + shown.verificationCode);
        return shows;
      };
      presenter.showInQRWindow = [&](const CompanionPairingQRContent& shown) {
        calls.push_back("qrWindow " + shown.verificationCode);
        return shows;
      };
      EXPECT_EQ(presenter.showPairingQR(content), shows);
      EXPECT_EQ(calls, std::vector<std::string>{std::string(paired ? "qrWindow" : "firstLaunch") + " 123456"});
    }
  }
  CompanionPairingQRPresenter withoutQRWindow;
  withoutQRWindow.hasPairedDevice = [] { return true; };
  EXPECT_FALSE(withoutQRWindow.showPairingQR(content));
}

}  // namespace
}  // namespace tandrel::app
