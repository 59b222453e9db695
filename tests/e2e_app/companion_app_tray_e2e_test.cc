// The built tandrel-companion's tray window as a user meets it: trayer
// embeds its icon, xdotool clicks open and close the popup under it, "Quit"
// ends the process with status 0; without a tray host the window opens at
// launch.

#include <gtest/gtest.h>

#include <QPoint>
#include <QRect>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

struct XWindow {
  std::string id;
  std::string name;
  QRect rect;  // in root coordinates
};

// Every window of the program, from xwininfo's tree.
std::vector<XWindow> programWindows(const std::string& display) {
  std::string tree;
  runShell("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null", &tree);
  std::vector<XWindow> windows;
  const std::regex line(R"re((0x[0-9a-f]+) "([^"]*)": \("tandrel-companion"[^)]*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
  std::istringstream lines(tree);
  for (std::string text; std::getline(lines, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) {
      windows.push_back({m[1], m[2], QRect(std::stoi(m[5]), std::stoi(m[6]), std::stoi(m[3]), std::stoi(m[4]))});
    }
  }
  return windows;
}

bool isViewable(const std::string& display, const std::string& id) {
  std::string info;
  runShell("DISPLAY=" + display + " xwininfo -id " + id + " 2>/dev/null", &info);
  return info.find("IsViewable") != std::string::npos;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The 340-wide window of the content, mapped.
std::optional<XWindow> shownContent(const std::string& display) {
  for (const XWindow& w : programWindows(display)) {
    if (w.rect.width() == 340 && w.rect.height() > 200 && isViewable(display, w.id)) return w;
  }
  return std::nullopt;
}

class CompanionAppTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_ROOT();
    TANDREL_REQUIRE_TOOL("ip");
    TANDREL_REQUIRE_XVFB(xvfb);
    TANDREL_REQUIRE_TOOL("xdotool");
    TANDREL_REQUIRE_TOOL("xwininfo");
    TANDREL_REQUIRE_TOOL("dbus-daemon");
    ASSERT_TRUE(bus.ok());
    lab = std::make_unique<NetnsLab>("tray");
    ns = lab->add("h");
    for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
      std::filesystem::create_directories(temp.path() / folder);
      std::filesystem::permissions(temp.path() / folder, std::filesystem::perms::owner_all);
    }
  }

  void start() {
    // A namespace without a tailnet: the listener waits and nothing leaves.
    std::vector<std::string> command{"ip", "netns", "exec", ns, "/usr/bin/env",
                                     "DISPLAY=" + xvfb.displayName(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
                                     "XDG_CONFIG_HOME=" + (temp.path() / "config").string(),
                                     "XDG_DATA_HOME=" + (temp.path() / "data").string(),
                                     "XDG_STATE_HOME=" + (temp.path() / "state").string(),
                                     "XDG_RUNTIME_DIR=" + (temp.path() / "run").string(),
                                     "TANDREL_SECRET_STORE_DIR=" + (temp.path() / "secrets").string(),
                                     "QT_SCALE_FACTOR=1",
                                     TANDREL_COMPANION};
    app = std::make_unique<ChildProcess>(command, ChildProcess::Options{false, (temp.path() / "app.log").string()});
    ASSERT_TRUE(app->started());
  }
  std::string log() const { return readFile(temp.path() / "app.log"); }

  // The Quit button sits in the footer's trailing corner.
  static QPoint quitButton(const XWindow& content) {
    return content.rect.bottomRight() - QPoint(16 + 20, 16 + 10);
  }

  // Clicks Quit once the content's size has settled (a window just mapped
  // may still grow), again if the click came too early, and expects a clean
  // exit.
  void quitThroughTheContent() {
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::optional<XWindow> settled;
      eventually([&] {
        const auto now = shownContent(xvfb.displayName());
        const bool same = now && settled && now->rect == settled->rect;
        settled = now;
        if (!same) std::this_thread::sleep_for(250ms);
        return same;
      });
      ASSERT_TRUE(settled) << log();
      ASSERT_TRUE(clickAt(xvfb.displayName(), quitButton(*settled)));
      if (auto status = app->waitForExit(5s)) {
        EXPECT_EQ(*status, 0) << log();
        return;
      }
    }
    FAIL() << "Quit did not end the app: " << log();
  }

  TempDir temp;
  XvfbServer xvfb{XvfbServer::Options{1280, 800, 24, {}}};
  PrivateDBus bus;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::unique_ptr<ChildProcess> app;

  void TearDown() override {
    app.reset();
    lab.reset();
  }
};

TEST_F(CompanionAppTrayTest, TheIconInTheTrayTogglesThePopupAndQuitEndsTheProcess) {
  TANDREL_REQUIRE_TOOL("trayer");
  XEmbedTrayHost tray(xvfb.displayName(), bus.address());
  ASSERT_TRUE(tray.ready) << tray.process->log();
  start();
  // The icon's window may show at the origin for a moment before trayer
  // embeds it: wait for it inside the panel at the right edge.
  std::optional<XWindow> icon;
  ASSERT_TRUE(eventually([&] {
    for (const XWindow& w : programWindows(xvfb.displayName())) {
      if (w.rect.width() <= 32 && w.rect.height() <= 32 && w.rect.top() < 24 && w.rect.left() >= 1280 - 160 &&
          isViewable(xvfb.displayName(), w.id)) {
        icon = w;
        return true;
      }
    }
    return false;
  })) << "no icon embedded in trayer's panel: " << log();
  EXPECT_FALSE(shownContent(xvfb.displayName())) << "no window at launch with a tray";

  ASSERT_TRUE(clickAt(xvfb.displayName(), icon->rect.center()));
  std::optional<XWindow> popup;
  ASSERT_TRUE(eventually([&] { return (popup = shownContent(xvfb.displayName())).has_value(); })) << log();
  EXPECT_GE(popup->rect.top(), icon->rect.bottom()) << "under the icon";
  EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(popup->rect));

  // xdotool's synchronous move waits for motion: each click lands a pixel
  // away from the last one.
  std::this_thread::sleep_for(400ms);  // a second click, not a double click
  ASSERT_TRUE(clickAt(xvfb.displayName(), icon->rect.center() + QPoint(1, 0)));
  EXPECT_TRUE(eventually([&] { return !shownContent(xvfb.displayName()); })) << "the second click closes it";
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(shownContent(xvfb.displayName())) << "and the same press does not reopen it";

  ASSERT_TRUE(clickAt(xvfb.displayName(), icon->rect.center() + QPoint(0, 1)));
  ASSERT_TRUE(eventually([&] { return (popup = shownContent(xvfb.displayName())).has_value(); })) << log();
  quitThroughTheContent();
  EXPECT_NE(log().find("Terminating"), std::string::npos) << log();
}

TEST_F(CompanionAppTrayTest, WithoutATrayHostTheWindowOpensAtLaunch) {
  start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = shownContent(xvfb.displayName())).has_value(); })) << log();
  EXPECT_EQ(window->name, "Tandrel Companion");
  quitThroughTheContent();
}

}  // namespace
}  // namespace tandrel::testing
