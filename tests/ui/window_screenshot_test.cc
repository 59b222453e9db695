// The first-launch, pairing QR and settings windows' gallery states and the
// licences sheet on screen: each named widget as it draws itself, the whole
// window against its committed reference, the tones that carry meaning,
// the contrast of the settings' secondary and destructive texts, and the
// QR code read back off the screenshot.

#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui/companion_text_label.h"
#include "shell/gallery/gallery_fixtures.h"
#include "ui_rig/ink_probes.h"
#include "ui_rig/panel_contrast.h"
#include "sheet_screenshot.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using ui::CompanionAppearance;
using ui::CompanionThemeColor;

struct Window {
  const char* fixture;
  CompanionAppearance appearance;
  std::string reference;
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
  // Updates come with the package: the one warning caption.
  if (fixture == "settings-general") {
    EXPECT_TRUE(probe("settings.general", CompanionThemeColor::warning));
  }
  if (fixture == "settings-permissions") {
    EXPECT_TRUE(probe("settings.permissions", CompanionThemeColor::success)) << "both granted";
    EXPECT_FALSE(probe("settings.permissions", CompanionThemeColor::warning));
  }
  if (fixture == "settings-permissions-wayland") {
    EXPECT_TRUE(probe("settings.permissions", CompanionThemeColor::warning)) << "both required";
    EXPECT_FALSE(probe("settings.permissions", CompanionThemeColor::success));
  }
  // Each paired device's "Forget" in the appearance's red, and the
  // secondary texts on the sections' boxes, stand out as text must.
  if (fixture == "settings-security") {
    const QWidget* tab = sheet->findChild<QWidget*>("settings.security");
    ASSERT_NE(tab, nullptr);
    int forgets = 0;
    for (const QPushButton* forget : tab->findChildren<QPushButton*>()) {
      if (!forget->objectName().startsWith("forget:")) continue;
      ++forgets;
      const QRect face = screenRect(*forget).adjusted(4, 4, -4, -4);
      EXPECT_TRUE(regionContainsColor(screen, face, tokenRgb(CompanionThemeColor::destructive, c.appearance), 6));
      EXPECT_GE(inkContrast(screen, face).ratio, kTextContrast) << forget->objectName().toStdString();
    }
    EXPECT_EQ(forgets, 2);
    int secondary = 0;
    // The kit's label declares no meta-object of its own: findChildren would
    // take every QLabel for one.
    for (const QWidget* widget : tab->findChildren<QWidget*>()) {
      const auto* label = dynamic_cast<const ui::CompanionTextLabel*>(widget);
      if (label == nullptr || label->colorToken() != CompanionThemeColor::secondaryText || !label->isVisible()) continue;
      ++secondary;
      EXPECT_GE(inkContrast(screen, screenRect(*label).adjusted(-2, -2, 2, 2)).ratio, kTextContrast)
          << label->shownText().toStdString();
    }
    EXPECT_GE(secondary, 4) << "the fingerprint, its caption and each device's fingerprint";
  }

  if (c.qr != nullptr) {
    TANDREL_REQUIRE_TOOL("zbarimg");
    const QWidget* qr = sheet->findChild<QWidget*>(c.qr);
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(decodeQRCode(screen.copy(screenRect(*qr))), std::optional<std::string>(ui::kGalleryPairingLink));
  }
}

// The first-launch and QR windows in the states a review needs, and the
// settings window's tabs and the licences sheet each in both appearances.
std::vector<Window> windows() {
  std::vector<Window> list{
      Window{"first-launch-both-required", CompanionAppearance::light, "first-launch-both-required-light"},
      Window{"first-launch-both-required", CompanionAppearance::dark, "first-launch-both-required-dark"},
      Window{"first-launch-accessibility-pending", CompanionAppearance::light,
             "first-launch-accessibility-pending-light"},
      Window{"first-launch-wayland", CompanionAppearance::light, "first-launch-wayland-light"},
      Window{"first-launch-wayland", CompanionAppearance::dark, "first-launch-wayland-dark"},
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
      Window{"pairing-qr", CompanionAppearance::dark, "pairing-qr-dark", "companion.pairingQR.image"}};
  for (const char* fixture : {"settings-general", "settings-network", "settings-permissions",
                              "settings-permissions-wayland", "settings-video", "settings-security", "licenses",
                              "licenses-detail"}) {
    list.push_back({fixture, CompanionAppearance::light, std::string(fixture) + "-light"});
    list.push_back({fixture, CompanionAppearance::dark, std::string(fixture) + "-dark"});
  }
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Sheets, WindowScreenshotTest, ::testing::ValuesIn(windows()),
    [](const ::testing::TestParamInfo<Window>& param) {
      std::string name = param.param.reference;
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

}  // namespace
}  // namespace tandrel::testing
