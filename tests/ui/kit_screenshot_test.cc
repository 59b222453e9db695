/*
 * Puts each sheet of widgets on a real X server, captures the screen and checks the picture in
 * three ways. First the named widgets are compared with their own drawing, then the whole sheet
 * with its reference image, and last some widgets are probed for theme colours that must or must
 * not appear. The three checks share one capture, so they judge the same moment. The table at the
 * end supplies the sheets, and each row runs as a test of its own.
 */
#include <QWidget>
#include <algorithm>

#include "fakes/ui/fake_url_opener.h"
#include "support/xvfb_server.h"
#include "ui/core/companion_theme_colors.h"
#include "shell/gallery/gallery_fixtures.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/shown_widget.h"
#include "sheet_screenshot.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

// One row of the table. The fixture may repeat, as "kit" does for light and dark, but the
// reference must be unique: it also becomes the test's name, and GoogleTest refuses duplicate
// names.
struct Sheet {
  const char* fixture;
  ui::CompanionAppearance appearance;
  const char* reference;
};

class KitScreenshotTest : public UiTest, public ::testing::WithParamInterface<Sheet> {};

// What the X server shows of each named widget is what the widget draws by
// itself, and the whole sheet matches its committed reference.
TEST_P(KitScreenshotTest, ScreenShowsEveryNamedWidgetAsItDrawsItselfAndTheSheetMatchesItsReference) {
  const Sheet& sheetCase = GetParam();
  // The look comes before the build, so the sheet is created and first painted in the appearance
  // from which the probes below take their colours.
  ui::applyReproducibleLook(sheetCase.appearance);
  std::unique_ptr<QWidget> sheet = buildFixture(sheetCase.fixture);
  ASSERT_TRUE(showOnScreen(*sheet, QPoint(40, 40)));
  const QImage screen = captureScreen(display());
  ASSERT_FALSE(screen.isNull()) << "import -window root failed";

  // The call returns a count, and at least five are required, so a sheet whose widgets lost their
  // names can't pass with nothing compared.
  EXPECT_GT(expectNamedWidgetsShowAsTheyDraw(*sheet, screen, sheetCase.reference), 4);
  EXPECT_TRUE(sheetMatchesReference(*sheet, screen, sheetCase.reference));

  // Colour probes on the screen: the tones are where the kit says.
  const auto probe = [&](const char* name, ui::CompanionThemeColor color) {
    auto* widget = sheet->findChild<QWidget*>(name);
    // A widget that isn't found gives false, so a probe expected to be true also proves that the
    // name exists in the sheet.
    return widget != nullptr &&
           regionContainsColor(screen, screenRect(*widget), tokenRgb(color, sheetCase.appearance), 6);
  };
  // The fixture is a plain C string. Without the std::string, == would compare two pointers
  // instead of the text.
  if (std::string(sheetCase.fixture) == "kit") {
    EXPECT_TRUE(probe("kit.permission.prominent.allow", ui::CompanionThemeColor::tint));
    EXPECT_FALSE(probe("kit.permission.default.allow", ui::CompanionThemeColor::tint));
    EXPECT_TRUE(probe("kit.statusLine", ui::CompanionThemeColor::success));
    EXPECT_TRUE(probe("kit.action.enabled", ui::CompanionThemeColor::accent));
    EXPECT_FALSE(probe("kit.action.disabled", ui::CompanionThemeColor::accent));
    EXPECT_TRUE(probe("kit.toggle.on", ui::CompanionThemeColor::tint));
    EXPECT_FALSE(probe("kit.toggle.off", ui::CompanionThemeColor::tint));
  }
  if (std::string(sheetCase.fixture) == "status") {
    EXPECT_TRUE(probe("status.ready", ui::CompanionThemeColor::success));
    EXPECT_FALSE(probe("status.ready", ui::CompanionThemeColor::warning));
    EXPECT_TRUE(probe("status.needsAttention", ui::CompanionThemeColor::warning));
    EXPECT_FALSE(probe("status.starting", ui::CompanionThemeColor::success));
  }
  if (std::string(sheetCase.fixture) == "menu-first-start") {
    EXPECT_TRUE(probe("companion.menu.allowScreenRecording", ui::CompanionThemeColor::tint)) << "prominent";
    EXPECT_FALSE(probe("companion.menu.allowAccessibility", ui::CompanionThemeColor::tint));
    EXPECT_FALSE(probe("companion.menu.newCode", ui::CompanionThemeColor::accent)) << "disabled";
  }
  // One notice is probed for two tones, so its warning colour and its accent colour must both be
  // on screen at once.
  if (std::string(sheetCase.fixture) == "notices") {
    EXPECT_TRUE(probe("notice.tailscale", ui::CompanionThemeColor::warning));
    EXPECT_TRUE(probe("notice.tailscale", ui::CompanionThemeColor::accent));
    EXPECT_TRUE(probe("notice.streamingTest", ui::CompanionThemeColor::accent));
  }
}

// The menu sheets other than "menu-first-start" have no colour probes above; for them the widget
// comparison and the reference image are the whole check.
INSTANTIATE_TEST_SUITE_P(Sheets, KitScreenshotTest,
                         ::testing::Values(Sheet{"kit", ui::CompanionAppearance::light, "kit-light"},
                                           Sheet{"kit", ui::CompanionAppearance::dark, "kit-dark"},
                                           Sheet{"notices", ui::CompanionAppearance::light, "notices-light"},
                                           Sheet{"notices", ui::CompanionAppearance::dark, "notices-dark"},
                                           Sheet{"status", ui::CompanionAppearance::light, "status-light"},
                                           Sheet{"menu-first-start", ui::CompanionAppearance::light,
                                                 "menu-first-start-light"},
                                           Sheet{"menu-code", ui::CompanionAppearance::light, "menu-code-light"},
                                           Sheet{"menu-code", ui::CompanionAppearance::dark, "menu-code-dark"},
                                           Sheet{"menu-attention", ui::CompanionAppearance::light,
                                                 "menu-attention-light"},
                                           Sheet{"menu-streaming-test", ui::CompanionAppearance::light,
                                                 "menu-streaming-test-light"},
                                           Sheet{"menu-seven", ui::CompanionAppearance::light, "menu-seven-light"}),
                         [](const ::testing::TestParamInfo<Sheet>& param) {
                           // GoogleTest allows only letters, digits and underscores in a parameter
                           // name, so "menu-first-start-light" runs as "menu_first_start_light".
                           std::string name = param.param.reference;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tandrel::testing
