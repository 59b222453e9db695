// The settings window's five tabs and the licences sheet, light and dark,
// over the model on fakes: each text and symbol stands out from what it is
// drawn on by WCAG's ratios (ui_rig/ink_probes.h), a paired device's
// "Forget" and a warning caption included.

#include <QApplication>
#include <QTabWidget>

#include "app/app_model_fixture.h"
#include "app/companion_settings_view.h"
#include "support/runtime_test_dependencies.h"
#include "support/test_environment.h"
#include "shell/gallery/reproducible_look.h"
#include "ui/settings/companion_settings_window.h"
#include "ui/settings/third_party_licenses_view.h"
#include "ui_rig/ink_probes.h"
#include "qt_test_application.h"

namespace tandrel::testing {
namespace {

using ui::CompanionAppearance;

void expectEveryInkStandsOut(QWidget& root, const std::string& where) {
  SCOPED_TRACE(where);
  const std::vector<InkMeasure> measures = measureInk(root, root.grab().toImage());
  for (const InkMeasure& measure : measures) EXPECT_GE(measure.ratio, measure.required) << describeInk(measure);
  EXPECT_GT(measures.size(), 1u);
}

class SettingsContrastTest : public app::AppModelTest, public ::testing::WithParamInterface<CompanionAppearance> {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_QT_XCB();
    ui::applyReproducibleLook(GetParam());
    build();
    listen();
    addPairedDevice(*secrets_, *model_->pairing());
    run();
    window_ = std::make_unique<ui::CompanionSettingsWindow>(model_, app::CompanionSettingsSeams{}, folder_.path());
  }
  void TearDown() override {
    window_.reset();
    ui::applyReproducibleLook(CompanionAppearance::light);
  }

  TempDir folder_;
  std::unique_ptr<ui::CompanionSettingsWindow> window_;
};

TEST_P(SettingsContrastTest, EveryTabAndTheLicencesSheetStandOutFromWhatTheyAreDrawnOn) {
  window_->present();
  // A refused port puts the warning caption under Apply.
  window_->view().portText = "0";
  window_->view().applyNetworkSettings();
  run();
  for (int index = 0; index < window_->tabs()->count(); ++index) {
    window_->tabs()->setCurrentIndex(index);
    QApplication::processEvents();
    expectEveryInkStandsOut(*window_, window_->tabs()->tabText(index).toStdString());
  }
  window_->view().showLicenses();
  QApplication::processEvents();
  ui::ThirdPartyLicensesView* sheet = window_->licensesSheet();
  ASSERT_NE(sheet, nullptr);
  if (sheet == nullptr) return;
  expectEveryInkStandsOut(*sheet, "licences");
}

INSTANTIATE_TEST_SUITE_P(Appearances, SettingsContrastTest,
                         ::testing::Values(CompanionAppearance::light, CompanionAppearance::dark),
                         [](const ::testing::TestParamInfo<CompanionAppearance>& param) {
                           return std::string(param.param == CompanionAppearance::dark ? "dark" : "light");
                         });

}  // namespace
}  // namespace tandrel::testing
