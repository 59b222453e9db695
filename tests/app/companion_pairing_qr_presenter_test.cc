// Which window a pairing QR code goes to: the first-launch window while no
// device is paired, else the pairing QR window; a missing one fails.

#include <gtest/gtest.h>

#include "shell/linux/companion_pairing_qr_presenter.h"

namespace tandrel::app {
namespace {

using Presentation = CompanionPairingQRPresentation;

// Runs the two paired states against the three answers, six combinations in total. The paired
// state alone picks the window; the window's answer comes back untouched.
TEST(CompanionPairingQRPresenter, ChoosesTheWindowByWhetherADeviceIsPaired) {
  CompanionPairingQRContent content;
  content.verificationCode = "123456";
  for (const bool paired : {false, true}) {
    for (const auto answer : {Presentation::shown, Presentation::closedBeforeShown, Presentation::failed}) {
      SCOPED_TRACE(std::string(paired ? "paired, " : "not paired, ") + std::to_string(static_cast<int>(answer)));
      std::vector<std::string> calls;
      CompanionPairingQRPresenter presenter;
      presenter.hasPairedDevice = [&] { return paired; };
      presenter.showInFirstLaunchWindow = [&](const CompanionPairingQRContent& shown) {
        calls.push_back("firstLaunch " + shown.verificationCode);
        return answer;
      };
      presenter.showInQRWindow = [&](const CompanionPairingQRContent& shown) {
        calls.push_back("qrWindow " + shown.verificationCode);
        return answer;
      };
      EXPECT_EQ(presenter.showPairingQR(content), answer) << "passed on as it is";
      // Comparing the whole list proves that exactly one window was asked, once, and that it
      // received the given content.
      EXPECT_EQ(calls, std::vector<std::string>{std::string(paired ? "qrWindow" : "firstLaunch") + " 123456"});
    }
  }
  // No window callback is set here. The presenter has to report failed for the absent QR window
  // instead of calling an empty function.
  CompanionPairingQRPresenter withoutQRWindow;
  withoutQRWindow.hasPairedDevice = [] { return true; };
  EXPECT_EQ(withoutQRWindow.showPairingQR(content), Presentation::failed);
}

}  // namespace
}  // namespace tandrel::app
