/*
 * Runs the gallery program as a child process, once to list its fixtures and then twice per
 * fixture to write a PNG, and checks the files it leaves. The names that drive the rendering come
 * from the program's own list, which is first compared with the expected one. A failed ASSERT ends
 * the whole test, so later fixtures go unrendered, whereas a wrong width or height is reported and
 * the loop goes on.
 */
#include <gtest/gtest.h>

#include <QImage>

#include <sstream>

#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

// Every fixture the gallery lists renders offscreen, without a display, to a
// PNG of the sheet's width in both appearances.
TEST(UiGalleryTest, EveryListedFixtureRendersOffscreenToAPng) {
  std::string listing;
  ASSERT_EQ(runShell(std::string("env -u DISPLAY ") + TANDREL_UI_GALLERY + " --list", &listing), 0);
  std::istringstream lines(listing);
  std::vector<std::string> names;
  // The name ends at the first tab; without a tab, find gives npos and the whole line is the name.
  for (std::string line; std::getline(lines, line);) names.push_back(line.substr(0, line.find('\t')));
  // Order counts as well as content, so a new fixture has to be entered here at its place in the
  // listing.
  EXPECT_EQ(names, (std::vector<std::string>{"kit",
                                             "notices",
                                             "status",
                                             "qr",
                                             "menu-first-start",
                                             "menu-code",
                                             "menu-attention",
                                             "menu-streaming-test",
                                             "menu-seven",
                                             "first-launch-both-required",
                                             "first-launch-accessibility-pending",
                                             "first-launch-wayland",
                                             "first-launch-code-hidden",
                                             "first-launch-code",
                                             "first-launch-qr",
                                             "first-launch-tailscale-required",
                                             "first-launch-restarting",
                                             "first-launch-pairing-error",
                                             "pairing-qr",
                                             "settings-general",
                                             "settings-network",
                                             "settings-permissions",
                                             "settings-permissions-wayland",
                                             "settings-video",
                                             "settings-security",
                                             "licenses",
                                             "licenses-detail"}));
  // The tray's 340, the QR sheet's and QR window's 360, the first-launch window's 560, the
  // settings window's 570 and its licences sheet's 530.
  const auto width = [](const std::string& name) {
    // Compared whole, so that first-launch-qr falls through to 560; the tests below match
    // prefixes, so licenses-detail gives 530.
    if (name == "qr" || name == "pairing-qr") return 360;
    if (name.rfind("settings-", 0) == 0) return 570;
    if (name.rfind("licenses", 0) == 0) return 530;
    // Names not matched by now get 340, kit and menu-code among them, so a new window of another
    // width needs its own line.
    return name.rfind("first-launch-", 0) == 0 ? 560 : 340;
  };
  TempDir folder;
  for (const std::string& name : names) {
    for (const char* appearance : {"light", "dark"}) {
      SCOPED_TRACE(name + " " + appearance);
      const auto out = folder.path() / (name + "-" + appearance + ".png");
      ASSERT_EQ(runShell(std::string("env -u DISPLAY ") + TANDREL_UI_GALLERY + " --fixture=" + name +
                         " --appearance=" + appearance + " --out=" + out.string() + " 2>/dev/null"),
                0);
      const QImage image(QString::fromStdString(out.string()));
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.width(), width(name));
      // The height varies with the content and is only held to a lower bound.
      EXPECT_GT(image.height(), 200);
    }
  }
  // A name outside the list must end in a failing exit status.
  EXPECT_NE(runShell(std::string(TANDREL_UI_GALLERY) + " --fixture=nonesuch --out=/dev/null 2>/dev/null"), 0);
}

}  // namespace
}  // namespace tandrel::testing
