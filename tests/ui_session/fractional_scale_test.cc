// The gallery on screen at a fractional scale, as QT_SCALE_FACTOR=1.5 draws
// it: each card's fill is one colour from its top to its bottom, with no
// line where one band of its drawing meets the next.

#include <gtest/gtest.h>

#include <QImage>
#include <QRect>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/xvfb_server.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr double kScale = 1.5;
constexpr const char* kScaleOption = "--scale=1.5";

// A logical rectangle in device pixels, shrunk to the device pixels it
// covers whole.
QRect devicePixelsInside(double left, double top, double right, double bottom) {
  const int x0 = static_cast<int>(std::ceil(left * kScale));
  const int y0 = static_cast<int>(std::ceil(top * kScale));
  const int x1 = static_cast<int>(std::floor(right * kScale));
  const int y1 = static_cast<int>(std::floor(bottom * kScale));
  return QRect(QPoint(x0, y0), QPoint(x1 - 1, y1 - 1));
}

// The rows of `strip` whose colour is not the strip's first row's, each as
// "y: #rrggbb against #rrggbb".
std::vector<std::string> rowsOffTheFill(const QImage& screen, QRect strip) {
  std::vector<std::string> off;
  const QRgb fill = screen.pixel(strip.left(), strip.top());
  for (int y = strip.top(); y <= strip.bottom(); ++y) {
    for (int x = strip.left(); x <= strip.right(); ++x) {
      const QRgb pixel = screen.pixel(x, y);
      if (std::abs(qRed(pixel) - qRed(fill)) <= 1 && std::abs(qGreen(pixel) - qGreen(fill)) <= 1 &&
          std::abs(qBlue(pixel) - qBlue(fill)) <= 1)
        continue;
      char line[64];
      std::snprintf(line, sizeof line, "%d: #%06x against #%06x", y, pixel & 0xffffffu, fill & 0xffffffu);
      off.emplace_back(line);
      break;
    }
  }
  return off;
}

struct ScaleCase {
  const char* fixture;
  const char* appearance;
};

void PrintTo(const ScaleCase& c, std::ostream* out) { *out << c.fixture << " " << c.appearance; }

class FractionalScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(FractionalScaleTest, EveryCardsFillIsOneColourFromTopToBottom) {
  TANDREL_REQUIRE_TOOL("import");
  XvfbServer xvfb(XvfbServer::Options{1280, 1024, 24, {}});
  TANDREL_REQUIRE_XVFB(xvfb);
  const ScaleCase& c = GetParam();
  SessionProgram program(xvfb.displayName(), kNoSessionBus,
                         {TANDREL_UI_GALLERY, std::string("--fixture=") + c.fixture,
                          std::string("--appearance=") + c.appearance, "--show", "--position=20,20",
                          kScaleOption});
  ASSERT_TRUE(program->waitForLine("ready", 15s)) << program.log();
  const QImage screen = captureScreen(xvfb.displayName());
  ASSERT_FALSE(screen.isNull());

  int cards = 0;
  for (const std::string& line : program->lines()) {
    if (line.rfind("card ", 0) != 0) continue;
    std::istringstream fields(line.substr(5));
    double x = 0, y = 0, width = 0, height = 0;
    fields >> x >> y >> width >> height;
    SCOPED_TRACE(line);
    ++cards;
    // The padding along each side, below the top corners' curve and above
    // the bottom ones': nothing but the fill is drawn there.
    const QRect left = devicePixelsInside(x + 3, y + 5, x + 10, y + height - 5);
    const QRect right = devicePixelsInside(x + width - 10, y + 5, x + width - 3, y + height - 5);
    for (const QRect& strip : {left, right}) {
      const std::vector<std::string> off = rowsOffTheFill(screen, strip);
      std::string rows;
      for (const std::string& row : off) rows += "\n  " + row;
      EXPECT_TRUE(off.empty()) << "rows across the card off its fill:" << rows;
    }
    EXPECT_EQ(screen.pixel(left.topLeft()), screen.pixel(right.topLeft())) << "one fill on both sides";
  }
  EXPECT_GE(cards, 2) << program.log();
  program->closeInput();
  EXPECT_EQ(program->waitForExit(10s), 0) << program.log();
}

// The menu's cards, one holding the code's expiry line, which paints the
// card's fill itself; the first-launch window's step cards.
INSTANTIATE_TEST_SUITE_P(Cards, FractionalScaleTest,
                         ::testing::Values(ScaleCase{"menu-code", "light"}, ScaleCase{"menu-code", "dark"},
                                           ScaleCase{"first-launch-both-required", "light"},
                                           ScaleCase{"first-launch-qr", "dark"}),
                         [](const ::testing::TestParamInfo<ScaleCase>& param) {
                           std::string name = std::string(param.param.fixture) + "_" + param.param.appearance;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace tandrel::testing
