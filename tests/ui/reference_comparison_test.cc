// The comparison of screenshots with their references: text drawn a pixel
// off still matches; text whose colour moved by a dozen levels, as a
// secondary text's alpha raised from 128 to 160 on light or from 140 to 155
// on dark, does not, nor text drawn a word short.

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <ostream>
#include <string>

#include "support/xvfb_server.h"
#include "ui/companion_theme.h"
#include "ui/core/companion_theme_colors.h"
#include "ui_rig/screen_capture.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using ui::CompanionAppearance;

constexpr const char* kLine = "Expires in 4:59 \u00B7 works once";

struct Lines {
  CompanionAppearance appearance;
  int alpha;  // of the text's colour
  QPoint offset;
  const char* text;
};

// Two lines of caption-sized text on the appearance's window colour.
QImage drawn(const Lines& lines) {
  const bool dark = lines.appearance == CompanionAppearance::dark;
  QImage image(340, 60, QImage::Format_ARGB32);
  image.fill(dark ? QColor(30, 30, 30) : QColor(236, 236, 236));
  QPainter painter(&image);
  painter.setFont(ui::CompanionTheme::font(ui::CompanionTextStyle::subheadline));
  painter.setPen(dark ? QColor(255, 255, 255, lines.alpha) : QColor(0, 0, 0, lines.alpha));
  painter.drawText(QPoint(12, 22) + lines.offset, QString::fromUtf8(lines.text));
  painter.drawText(QPoint(12, 44) + lines.offset, "Enter this code in Tandrel");
  return image;
}

struct ComparisonCase {
  const char* name;
  Lines reference;
  Lines actual;
  bool matches;
};

void PrintTo(const ComparisonCase& c, std::ostream* out) { *out << c.name; }

class ReferenceComparisonTest : public UiTest, public ::testing::WithParamInterface<ComparisonCase> {};

TEST_P(ReferenceComparisonTest, MatchesOnlyWhatAReaderWouldCallTheSame) {
  const ComparisonCase& c = GetParam();
  const RegionComparison comparison = compareWithReference(drawn(c.actual), drawn(c.reference));
  EXPECT_EQ(comparison.matches, c.matches) << comparison.why;
}

constexpr auto kLight = CompanionAppearance::light;
constexpr auto kDark = CompanionAppearance::dark;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferenceComparisonTest,
    ::testing::Values(
        ComparisonCase{"same_light", {kLight, 160, {}, kLine}, {kLight, 160, {}, kLine}, true},
        ComparisonCase{"one_pixel_right", {kLight, 160, {}, kLine}, {kLight, 160, {1, 0}, kLine}, true},
        ComparisonCase{"one_pixel_down_dark", {kDark, 155, {}, kLine}, {kDark, 155, {0, 1}, kLine}, true},
        ComparisonCase{"light_alpha_128_to_160", {kLight, 128, {}, kLine}, {kLight, 160, {}, kLine}, false},
        ComparisonCase{"dark_alpha_140_to_155", {kDark, 140, {}, kLine}, {kDark, 155, {}, kLine}, false},
        ComparisonCase{"a_word_short", {kLight, 160, {}, kLine}, {kLight, 160, {}, "Expires in 4:59 \u00B7 works"},
                       false}),
    [](const ::testing::TestParamInfo<ComparisonCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tandrel::testing
