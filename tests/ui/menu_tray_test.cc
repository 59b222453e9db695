/*
 * Checks where the tray popup is placed, whether the tray icon can be told from its panel, and how
 * the menu moves between popup and window. The first two parts work on plain geometry and images.
 * The tray tests use an X display: the fixture answers the question whether a tray is available,
 * and a selection owner plays the tray host. With a host the content opens as a popup under an
 * icon; without one it opens as a window while the tray object watches for a host for a limited
 * time.
 */
#include <QPainter>
#include <QSystemTrayIcon>

#include <functional>
#include <utility>
#include <vector>

#include "support/x11_selection_owner.h"
#include "support/xvfb_server.h"
#include "ui/menu/companion_menu_content.h"
#include "ui/menu/companion_menu_popup_placement.h"
#include "ui/menu/companion_menu_tray.h"
#include "ui/menu/companion_tray_icon.h"
#include "ui_rig/panel_contrast.h"
#include "ui_rig/screen_capture.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using ui::CompanionMenuTray;
using namespace std::chrono_literals;

TEST(MenuPopupPlacementTest, UnderTheIconOrAtThePointerAlwaysOnScreen) {
  // Large enough for the popup in both directions, so a position fully on screen exists for each
  // case.
  const QRect screen(0, 0, 1280, 800);
  const QSize popup(340, 500);
  struct Case {
    const char* name;
    QRect icon;
    QPoint pointer;
    QPoint expected;
  };
  // The popup is centred on the icon, then pushed inside. QRect::center() rounds down, so an icon
  // at 600 that is 24 wide has its centre at 611, and 611 - 170 = 441. At the right edge 1269 -
  // 170 = 1099 is cut to 1280 - 340 = 940. At the bottom there is no room below, so the top is 776
  // - 500 = 276. Without an icon the pointer takes its place: 100 - 170 is negative and becomes 0,
  // with the top one pixel below the pointer, at 11.
  const Case cases[] = {
      {"centred under a top icon", QRect(600, 0, 24, 24), {}, QPoint(441, 24)},
      {"kept inside at the right edge", QRect(1260, 0, 20, 24), {}, QPoint(940, 24)},
      {"above an icon at the bottom", QRect(600, 776, 24, 24), {}, QPoint(441, 276)},
      {"at the pointer without geometry", QRect(), QPoint(100, 10), QPoint(0, 11)},
      {"pointer near the bottom right", QRect(), QPoint(1270, 790), QPoint(940, 290)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QPoint at = ui::menuPopupPosition(c.icon, c.pointer, popup, screen);
    EXPECT_EQ(at, c.expected);
    EXPECT_TRUE(screen.contains(QRect(at, popup)));
  }
}

TEST(PanelContrastTest, RatiosFollowWcagRelativeLuminance) {
  struct Case {
    QRgb a, b;
    double expected;
  };
  // White on black is (1 + 0.05) / (0 + 0.05) = 21. The swapped pair must give the same, as the
  // lighter colour goes on top whatever the argument order, and equal colours give 1.
  const Case cases[] = {
      {qRgb(255, 255, 255), qRgb(0, 0, 0), 21.0},
      {qRgb(0, 0, 0), qRgb(255, 255, 255), 21.0},
      {qRgb(220, 218, 213), qRgb(0xE8, 0xE8, 0xE8), 1.14},  // the old glyph on trayer's panel
      {qRgb(0x77, 0x77, 0x77), qRgb(255, 255, 255), 4.48},
      {qRgb(40, 40, 40), qRgb(40, 40, 40), 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(contrastRatio(c.a, c.b), c.expected, 0.01);
}

// The icon as light and dark panels show it: at each size a tray asks
// for, most of what it draws stands out at 3:1.
using TrayIconTest = UiTest;
TEST_F(TrayIconTest, TheTrayIconStandsOutOnLightAndDarkPanels) {
  const QIcon icon = ui::companionTrayIcon();
  // trayer's default panel, white and black.
  const QRgb panels[] = {qRgb(220, 218, 213), qRgb(255, 255, 255), qRgb(0, 0, 0)};
  for (int side : {16, 22, 24, 32, 48}) {
    const QPixmap pixmap = icon.pixmap(QSize(side, side));
    // The checks below assume an icon of exactly this size; a smaller pixmap would leave extra
    // panel around it and distort the counts.
    ASSERT_EQ(pixmap.size(), QSize(side, side));
    for (QRgb panel : panels) {
      // The mask drops the alpha byte, leaving the RGB value in hexadecimal. Black therefore shows
      // as #0.
      SCOPED_TRACE(std::to_string(side) + " px on #" + QString::number(panel & 0xFFFFFF, 16).toStdString());
      // Room around the icon, so the panel is the commonest colour.
      QImage shot(side * 3, side * 3, QImage::Format_RGB32);
      shot.fill(panel);
      // The painter is a temporary that ends with this statement, so drawing is finished before
      // the image is read. The icon fills the middle ninth: at 16 px that is 256 of 2304 pixels.
      QPainter(&shot).drawPixmap(side, side, pixmap);
      const PanelContrast contrast = panelContrast(shot, shot.rect(), 3.0);
      EXPECT_EQ(contrast.panel, panel);
      // Keeps a nearly empty icon from passing on a few strong pixels: at 16 px more than 128 have
      // to count as icon.
      EXPECT_GT(contrast.iconPixels, side * side / 2);
      EXPECT_GE(contrast.shareReaching, 0.5);
    }
  }
}

// Builds a tray whose availability the test controls, and logs each change it reports. The flag is
// captured by reference, so a test has to declare it before the tray and keep it alive as long.
class MenuTrayTest : public UiTest {
 protected:
  std::unique_ptr<CompanionMenuTray> makeTray(bool& available, int watchMs = 60'000) {
    // The content gets no actions, as these tests do not press its buttons.
    auto* content = new ui::CompanionMenuContent({}, {}, opener_);
    CompanionMenuTray::Options options;
    options.isTrayAvailable = [this, &available] {
      ++trayQuestions_;
      return available;
    };
    // The default of a minute keeps the watch running through the 500 ms waits below; one test
    // passes 10 ms to see it end.
    options.watchMs = watchMs;
    return std::make_unique<CompanionMenuTray>(content, [this](bool shown) { shown_.push_back(shown); }, options);
  }
  // A tray host starting after us: Qt's answer turns, then the host takes
  // the tray selection.
  std::unique_ptr<X11SelectionOwner> startTrayHost(bool& available) {
    // Set before the selection is taken: the new owner makes the tray ask again, and by then the
    // answer has to be yes.
    available = true;
    auto host = std::make_unique<X11SelectionOwner>(display(), "_NET_SYSTEM_TRAY_S0");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(host->owns());
    return host;
  }
  std::vector<bool> shown_;
  int trayQuestions_ = 0;
};

TEST_F(MenuTrayTest, ActivationTogglesThePopup) {
  bool available = true;
  auto tray = makeTray(available);
  tray->start();
  ASSERT_NE(tray->icon(), nullptr);
  EXPECT_EQ(tray->icon()->toolTip().toStdString(), "Tandrel Companion");
  // With a tray available, starting creates the icon and opens no window.
  EXPECT_EQ(tray->window(), nullptr);
  tray->togglePopup();
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return tray->popup().isVisible(); }));
  EXPECT_EQ(tray->popup().width(), ui::CompanionMenuContent::kWidth);
  EXPECT_TRUE(tray->popup().windowFlags() & Qt::FramelessWindowHint);
  tray->togglePopup();
  EXPECT_FALSE(tray->popup().isVisible());
  // One report for each real change, in order.
  EXPECT_EQ(shown_, (std::vector<bool>{true, false}));
}

// A press outside the popup and Escape hide it and leave its X window for
// the next opening; quitting, which closes every window, still closes it.
TEST_F(MenuTrayTest, APressOutsideOrEscapeHidesThePopupAndKeepsItsWindow) {
  bool available = true;
  auto tray = makeTray(available);
  tray->start();
  tray->showMenu();
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return tray->popup().isVisible(); }));
  // internalWinId() gives 0 when there is no native window, whereas winId() would create one and
  // so hide the loss this test looks for.
  const WId window = tray->popup().internalWinId();
  ASSERT_NE(window, 0u);
  // Beside the popup, on whichever side the screen has room.
  const auto outside = [&] {
    const QRect at = tray->popup().geometry();
    // Goes left when there are at least 100 px, otherwise right. With the popup at 441 the press
    // lands at 401.
    return QPoint(at.left() >= 100 ? at.left() - 40 : at.right() + 40, at.center().y());
  };
  const std::pair<const char*, std::function<bool()>> closes[] = {
      {"a press outside", [&] { return clickAt(display(), outside()); }},
      {"Escape", [&] { return xdotool(display(), "key Escape"); }},
  };
  for (const auto& [name, close] : closes) {
    SCOPED_TRACE(name);
    // Drops the report of the opening, so the comparison below sees just what this way of closing
    // caused.
    shown_.clear();
    ASSERT_TRUE(close());
    ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return !tray->popup().isVisible(); }));
    EXPECT_EQ(shown_, (std::vector<bool>{false}));
    EXPECT_EQ(tray->popup().internalWinId(), window) << "the X window is kept";
    // Reopens for the next round, since Escape needs an open popup again, and shows that the kept
    // X window is the one reused.
    tray->showMenu();
    ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return tray->popup().isVisible(); }));
    EXPECT_EQ(tray->popup().internalWinId(), window);
  }
  EXPECT_TRUE(tray->popup().close()) << "a window refusing to close stops the application's quit";
  EXPECT_FALSE(tray->popup().isVisible());
}

TEST_F(MenuTrayTest, WithoutAHostTheContentOpensAsAWindowUntilClosed) {
  bool available = false;
  auto tray = makeTray(available);
  tray->start();
  EXPECT_EQ(tray->icon(), nullptr);
  ASSERT_NE(tray->window(), nullptr);
  EXPECT_EQ(tray->window()->windowTitle().toStdString(), "Tandrel Companion");
  EXPECT_TRUE(tray->window()->isVisible());
  const auto host = startTrayHost(available);
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return tray->icon() != nullptr; }));
  // Finding a host ends the watch; there is nothing left to wait for.
  EXPECT_FALSE(tray->watchingForTrayHost());
  ASSERT_NE(tray->window(), nullptr) << "the open window stays";
  tray->window()->close();
  // The window pointer may clear a little after close(), so events are handled first. The result
  // is ignored because the next line makes the check.
  QtTestApplication::processEventsUntil([&] { return tray->window() == nullptr; });
  EXPECT_EQ(tray->window(), nullptr);
  // The icon's arrival added no report: the content stayed visible in its window throughout.
  EXPECT_EQ(shown_, (std::vector<bool>{true, false}));
  tray->showWindow();
  ASSERT_NE(tray->window(), nullptr) << "reachable again";
  EXPECT_TRUE(tray->window()->isVisible());
}

// Without a host Qt is asked nothing more (each answer is an X round
// trip) until one takes the tray selection; a selection that is no tray's,
// or a host appearing after the watch ended, changes nothing.
TEST_F(MenuTrayTest, WithoutAHostTheTrayIsAskedForAgainOnlyWhenAHostTakesItsSelection) {
  {
    SCOPED_TRACE("while watching");
    bool available = false;
    auto tray = makeTray(available);
    tray->start();
    EXPECT_EQ(trayQuestions_, 1);
    X11SelectionOwner other(display(), "_NET_SYSTEM_TRAY_S7");
    ASSERT_TRUE(other.owns());
    // Expects the wait to run out: within 500 ms the unrelated selection must not lead to another
    // question.
    EXPECT_FALSE(QtTestApplication::processEventsUntil([&] { return trayQuestions_ > 1; }, 500ms))
        << "asked " << trayQuestions_ << " times";
    const auto host = startTrayHost(available);
    ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return tray->icon() != nullptr; }));
    // One question from start() and one when the host took the selection.
    EXPECT_EQ(trayQuestions_, 2);
  }
  {
    SCOPED_TRACE("after the watch");
    // Both blocks share the fixture's counter. The first block's tray and host are gone by now, so
    // the count starts clean.
    trayQuestions_ = 0;
    bool available = false;
    auto tray = makeTray(available, 10);
    tray->start();
    ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return !tray->watchingForTrayHost(); }));
    // The answer would now be yes, but after the watch nobody asks: the count stays at 1 and no
    // icon appears.
    const auto host = startTrayHost(available);
    EXPECT_FALSE(QtTestApplication::processEventsUntil([&] { return tray->icon() != nullptr; }, 500ms));
    EXPECT_EQ(trayQuestions_, 1);
  }
}

TEST_F(MenuTrayTest, ASecondCopysRequestBringsTheContentForward) {
  {
    SCOPED_TRACE("with a tray: the popup, kept open when asked again");
    bool available = true;
    auto tray = makeTray(available);
    tray->start();
    tray->showMenu();
    ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return tray->popup().isVisible(); }));
    // Unlike togglePopup(), asking twice leaves the popup open. It also reports nothing, which is
    // why the list below has three entries for three calls of showMenu() and one of hidePopup().
    tray->showMenu();
    EXPECT_TRUE(tray->popup().isVisible());
    EXPECT_EQ(tray->window(), nullptr);
    tray->hidePopup();
    tray->showMenu();
    EXPECT_TRUE(tray->popup().isVisible()) << "a request is no click: nothing counts as the same press";
    EXPECT_EQ(shown_, (std::vector<bool>{true, false, true}));
  }
  shown_.clear();
  {
    SCOPED_TRACE("without a tray: the window, again after it was closed");
    bool available = false;
    auto tray = makeTray(available);
    tray->start();
    ASSERT_NE(tray->window(), nullptr);
    tray->window()->close();
    QtTestApplication::processEventsUntil([&] { return tray->window() == nullptr; });
    // With no tray and the window closed, the request has to open a window again.
    tray->showMenu();
    ASSERT_NE(tray->window(), nullptr);
    EXPECT_TRUE(tray->window()->isVisible());
    // The host arrives while the window is open. From here both an icon and a window exist, and
    // the request must choose the window, so the content does not leave the place where the user
    // has it.
    const auto host = startTrayHost(available);
    ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return tray->icon() != nullptr; }));
    tray->showMenu();
    EXPECT_FALSE(tray->popup().isVisible()) << "the open window is raised, not replaced";
    EXPECT_TRUE(tray->window()->isVisible());
  }
}

}  // namespace
}  // namespace tandrel::testing
