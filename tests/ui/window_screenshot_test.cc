// The first-launch and pairing QR windows' gallery states on screen: each
// named widget as it draws itself, the whole window against its committed
// reference, the tones that carry meaning, and the QR code read back off
// the screenshot.

#include <QWidget>

#include <algorithm>

#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui/gallery/gallery_fixtures.h"
#include "sheet_screenshot.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using ui::CompanionAppearance;
using ui::CompanionThemeColor;

struct Window {
  const char* fixture;
  CompanionAppearance appearance;
  const char* reference;
  const char* qr = nullptr;  // the QR code's objectName, when the state shows one
};

class WindowScreenshotTest : public UiTest, public ::testing::WithParamInterface<Window> {};

TEST_P(WindowScreenshotTest, ScreenShowsEveryNamedWidgetAsItDrawsItselfAndTheWindowMatchesItsReference) {
  TANDREL_REQUIRE_TOOL("import");
  const Window& c = GetParam();
  ui::applyReproducibleLook(c.appearance);
  std::unique_ptr<QWidget> sheet = buildFixture(c.fixture);
  ASSERT_TRUE(showOnScreen(*sheet, QPoint(40, 40)));
  const QImage screen = captureScreen(display());
  ASSERT_FALSE(screen.isNull()) << "import -window root failed";

  EXPECT_GE(expectNamedWidgetsShowAsTheyDraw(*sheet, screen, c.reference), 2);
  EXPECT_TRUE(sheetMatchesReference(*sheet, screen, c.reference));

  const auto probe = [&](const char* name, CompanionThemeColor color) {
    const QWidget* widget = name == nullptr ? sheet.get() : sheet->findChild<QWidget*>(name);
    return widget != nullptr && regionContainsColor(screen, screenRect(*widget), tokenRgb(color, c.appearance), 6);
  };
  const std::string fixture = c.fixture;
  if (fixture == "first-launch-both-required") {
    EXPECT_TRUE(probe("companion.firstLaunch.screenRecording", CompanionThemeColor::tint)) << "prominent Allow";
    EXPECT_FALSE(probe("companion.firstLaunch.accessibility", CompanionThemeColor::tint));
  }
  if (fixture == "first-launch-tailscale-required") {
    EXPECT_TRUE(probe("companion.firstLaunch.tailscaleRequired", CompanionThemeColor::warning));
    EXPECT_TRUE(probe("companion.firstLaunch.tailscaleRequired", CompanionThemeColor::accent)) << "the link";
  }
  // The error's triangle is the only warning tone in the window.
  if (fixture == "first-launch-pairing-error") {
    EXPECT_TRUE(probe(nullptr, CompanionThemeColor::warning));
  }
  if (fixture == "first-launch-code") {
    EXPECT_FALSE(probe(nullptr, CompanionThemeColor::warning));
  }

  if (c.qr != nullptr) {
    TANDREL_REQUIRE_TOOL("zbarimg");
    const QWidget* qr = sheet->findChild<QWidget*>(c.qr);
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(decodeQRCode(screen.copy(screenRect(*qr))), std::optional<std::string>(ui::kGalleryPairingLink));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, WindowScreenshotTest,
    ::testing::Values(
        Window{"first-launch-both-required", CompanionAppearance::light, "first-launch-both-required-light"},
        Window{"first-launch-both-required", CompanionAppearance::dark, "first-launch-both-required-dark"},
        Window{"first-launch-accessibility-pending", CompanionAppearance::light,
               "first-launch-accessibility-pending-light"},
        Window{"first-launch-code-hidden", CompanionAppearance::light, "first-launch-code-hidden-light"},
        Window{"first-launch-code", CompanionAppearance::light, "first-launch-code-light"},
        Window{"first-launch-qr", CompanionAppearance::light, "first-launch-qr-light", "companion.firstLaunch.qr"},
        Window{"first-launch-qr", CompanionAppearance::dark, "first-launch-qr-dark", "companion.firstLaunch.qr"},
        Window{"first-launch-tailscale-required", CompanionAppearance::light,
               "first-launch-tailscale-required-light"},
        Window{"first-launch-tailscale-required", CompanionAppearance::dark, "first-launch-tailscale-required-dark"},
        Window{"first-launch-restarting", CompanionAppearance::light, "first-launch-restarting-light"},
        Window{"first-launch-pairing-error", CompanionAppearance::light, "first-launch-pairing-error-light"},
        Window{"pairing-qr", CompanionAppearance::light, "pairing-qr-light", "companion.pairingQR.image"},
        Window{"pairing-qr", CompanionAppearance::dark, "pairing-qr-dark", "companion.pairingQR.image"}),
    [](const ::testing::TestParamInfo<Window>& param) {
      std::string name = param.param.reference;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace tandrel::testing
