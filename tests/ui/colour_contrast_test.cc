// Every gallery fixture, light and dark: each text and symbol whose colour
// the kit or its palettes choose stands out from what it is drawn on, by
// WCAG's ratios measured on the drawn pixels (ui_rig/ink_probes.h).

#include <QWidget>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "shell/gallery/gallery_fixtures.h"
#include "support/xvfb_server.h"
#include "ui_rig/ink_probes.h"
#include "ui_rig/shown_widget.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using ui::CompanionAppearance;

struct Case {
  std::string fixture;
  CompanionAppearance appearance;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the fixture and its appearance instead of raw bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.fixture << (c.appearance == CompanionAppearance::dark ? " dark" : " light");
}

class ColourContrastTest : public UiTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ColourContrastTest, EveryTextAndSymbolStandsOutFromWhatItIsDrawnOn) {
  // Set before the fixture is built, so that its widgets are created under the appearance being
  // tested.
  ui::applyReproducibleLook(GetParam().appearance);
  std::unique_ptr<QWidget> sheet = buildFixture(GetParam().fixture);
  ASSERT_TRUE(showOnScreen(*sheet, QPoint(40, 40)));
  const std::vector<InkMeasure> measures = measureInk(*sheet, grabImage(*sheet));
  // EXPECT rather than ASSERT, so one run reports each failing ink on the sheet.
  for (const InkMeasure& measure : measures) EXPECT_GE(measure.ratio, measure.required) << describeInk(measure);
  // The loop above passes trivially when nothing was measured; this demands at least two measures.
  EXPECT_GT(measures.size(), 1u);
}

// GoogleTest evaluates this while it registers the tests, before any test object exists, so it
// gathers names only and builds no widgets.
std::vector<Case> everyFixtureInBothAppearances() {
  std::vector<Case> cases;
  for (const ui::GalleryFixture& fixture : ui::galleryFixtures()) {
    cases.push_back({fixture.name, CompanionAppearance::light});
    cases.push_back({fixture.name, CompanionAppearance::dark});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sheets, ColourContrastTest, ::testing::ValuesIn(everyFixtureInBothAppearances()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name = param.param.fixture + (param.param.appearance == CompanionAppearance::dark
                                                                         ? "_dark"
                                                                         : "_light");
                           // Test names may not contain hyphens: a fixture "a-b" in dark becomes
                           // "a_b_dark". Names must also be unique, so fixtures differing only in
                           // '-' against '_' would collide.
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tandrel::testing
