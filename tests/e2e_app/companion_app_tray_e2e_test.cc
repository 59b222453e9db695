// The built tandrel-companion's tray window as a user meets it: trayer
// embeds its icon, which stands out on its panel as on the black bar of a
// StatusNotifierItem host, xdotool clicks open and close the popup under it,
// "Quit" ends the process with status 0; without a tray host the window
// opens at launch; an installed copy's windows carry the app icon and the
// window class its launcher entry names, whose Exec brings the menu back.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QImage>
#include <QPoint>
#include <QRect>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/desktop_entry_file.h"
#include "support/interactive_device.h"
#include "support/netns_lab.h"
#include "support/paired_device_fixture.h"
#include "support/polling.h"
#include "support/private_companion_copy.h"
#include "support/private_dbus.h"
#include "support/scratch_install.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/panel_contrast.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/program_windows.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

using Elements = std::vector<AccessibleElement>;

constexpr const char* kTailnetHost = "100.64.0.1";
constexpr std::uint16_t kPort = 59590;

// The 340-wide window of the content, mapped.
std::optional<XWindow> shownContent(const std::string& display) {
  for (const XWindow& w : programWindows(display)) {
    if (w.rect.width() == 340 && w.rect.height() > 200 && isViewable(display, w.id)) return w;
  }
  return std::nullopt;
}

// The window the window manager gave the focus (_NET_ACTIVE_WINDOW); 0
// for none.
unsigned long activeWindow(const std::string& display) {
  std::string id;
  runShell("DISPLAY=" + display + " xdotool getactivewindow 2>/dev/null", &id);
  return std::strtoul(id.c_str(), nullptr, 10);
}

unsigned long idOf(const XWindow& window) { return std::stoul(window.id, nullptr, 16); }

// The first-launch window, mapped: the app's one wider window.
std::optional<XWindow> firstLaunchWindow(const std::string& display) {
  for (const XWindow& w : programWindows(display)) {
    if (w.rect.width() >= 400 && isViewable(display, w.id)) return w;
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
    executable = installPrivateCompanionCopy(TANDREL_COMPANION, temp.path() / "prefix");
    lab = std::make_unique<NetnsLab>("tray");
    ns = lab->add("h");
    for (const char* folder : {"config", "data", "state", "run", "secrets"}) {
      std::filesystem::create_directories(temp.path() / folder);
      std::filesystem::permissions(temp.path() / folder, std::filesystem::perms::owner_all);
    }
  }

  // `program` (by default the app) in the app's environment: the test's
  // display, bus and folders.
  std::vector<std::string> command(std::vector<std::string> program = {}) const {
    // A namespace without a tailnet: the listener waits and nothing leaves.
    std::vector<std::string> command{"ip", "netns", "exec", ns, "/usr/bin/env",
                                     "DISPLAY=" + xvfb.displayName(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus",
                                     "QT_SCALE_FACTOR=1",
                                     "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"};
    const auto state = freshCompanionStateEnvironment(temp.path());
    command.insert(command.end(), state.begin(), state.end());
    if (program.empty()) program.push_back(executable.string());
    command.insert(command.end(), program.begin(), program.end());
    return command;
  }

  void start() {
    app = std::make_unique<ChildProcess>(command(), ChildProcess::Options{false, (temp.path() / "app.log").string()});
    ASSERT_TRUE(app->started());
  }

  // A second copy started the same way, once the first answers on its
  // socket; its exit status.
  int startSecondCopy() {
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(temp.path() / "run/com.quillfen.tandrel.companion.control"); }, 15s))
        << log();
    ChildProcess second(command(), ChildProcess::Options{false, (temp.path() / "second.log").string()});
    return second.waitForExit(15s).value_or(-1);
  }

  // trayer, then the app; `icon` once it sits in trayer's panel.
  void startInTrayer() {
    tray = std::make_unique<XEmbedTrayHost>(xvfb.displayName(), bus.address());
    ASSERT_TRUE(tray->ready) << tray->process->log();
    start();
    icon = embeddedIcon();
    ASSERT_TRUE(icon) << log();
  }

  // The tray icon trayer embedded in its panel (the top right 160 pixels),
  // once mapped there: before it is embedded the icon's window may show at
  // the origin.
  std::optional<XWindow> embeddedIcon() {
    std::optional<XWindow> icon;
    eventually([&] {
      for (const XWindow& w : programWindows(xvfb.displayName())) {
        if (w.rect.width() <= 32 && w.rect.height() <= 32 && w.rect.top() < 24 && w.rect.left() >= 1280 - 160 &&
            isViewable(xvfb.displayName(), w.id)) {
          icon = w;
          return true;
        }
      }
      return false;
    }, 15s);
    return icon;
  }

  std::string log() const { return readFile(temp.path() / "app.log"); }

  // The app as `cmake --install` puts it into the test's prefix, run under
  // a private name (see installPrivateCompanionCopy).
  void useScratchInstall() {
    installed = temp.path() / "installed";
    const ScratchInstall install = installBuildTree(installed);
    ASSERT_TRUE(install.ok) << install.output;
    executable = installed / "bin" / ("tandrel-companion-" + std::to_string(::getpid()));
    std::filesystem::create_hard_link(installed / "bin/tandrel-companion", executable);
  }

  // How the tray icon stands out in the panel (screen coordinates, read
  // again at each look: a host may map its bar before it settles), once
  // drawn there: at least `minimumPixels` of it differ from the panel. The
  // screenshot is kept in the failure folder as `name`.png.
  PanelContrast iconContrastOn(const std::function<std::optional<QRect>()>& panel, int minimumPixels,
                               const std::string& name) {
    PanelContrast contrast;
    QImage shot;
    eventually([&] {
      const std::optional<QRect> where = panel();
      if (!where) return false;
      shot = captureScreen(xvfb.displayName()).copy(*where);
      contrast = panelContrast(shot, shot.rect(), 3.0);
      return contrast.iconPixels >= minimumPixels;
    }, 15s);
    std::filesystem::create_directories(uiFailureFolder());
    shot.save(QString::fromStdString((uiFailureFolder() / (name + ".png")).string()));
    std::cout << name << ": panel #" << std::hex << (contrast.panel & 0xFFFFFF) << std::dec << ", "
              << contrast.iconPixels << " icon pixels, " << contrast.shareReaching * 100 << " % at 3:1 or more\n";
    return contrast;
  }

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
      }, 15s);
      ASSERT_TRUE(settled) << log();
      ASSERT_TRUE(clickAt(xvfb.displayName(), quitButton(*settled)));
      if (auto status = app->waitForExit(5s)) {
        EXPECT_EQ(*status, 0) << log();
        return;
      }
    }
    FAIL() << "Quit did not end the app: " << log();
  }

  // No device is paired, so the first-launch window opens beside ours and
  // takes the focus as it maps. A close key sent before that has happened
  // can land in it instead: wait until it holds the focus.
  void waitForTheFirstLaunchWindowsFocus() {
    ASSERT_TRUE(eventually([&] {
      const auto first = firstLaunchWindow(xvfb.displayName());
      return first && activeWindow(xvfb.displayName()) == idOf(*first);
    }, 15s)) << log();
  }

  // Closed as a user closes it: the window manager's close key.
  void closeAsAUserDoes(const XWindow& window) {
    ASSERT_TRUE(eventually([&] {
      runShell("DISPLAY=" + xvfb.displayName() + " timeout 15 xdotool windowactivate --sync " + window.id + " key alt+F4 2>/dev/null");
      return eventually([&] { return !shownContent(xvfb.displayName()); }, 1s);
    }, 15s)) << log();
  }

  // Whether anything in the namespace listens on the app's port.
  bool listening() const {
    std::string sockets;
    runShell(NetnsLab::exec(ns) + "ss -Hltn 2>/dev/null", &sockets);
    return sockets.find(":" + std::to_string(kPort) + " ") != std::string::npos;
  }

  // The popup's elements as a screen reader meets them, once `ready` holds
  // for them (bounded).
  std::vector<AccessibleElement> elementsOnceThey(const std::function<bool(const std::vector<AccessibleElement>&)>& ready) {
    std::vector<AccessibleElement> elements;
    eventually([&] {
      elements = accessibleElements(bus.address(), kCompanionApplicationName, 5s);
      return ready(elements);
    }, 15s);
    return elements;
  }

  TempDir temp;
  std::filesystem::path executable;  // the private copy
  XvfbServer xvfb{XvfbServer::Options{1280, 800, 24, {}}};
  PrivateDBus bus;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::unique_ptr<ChildProcess> app;
  std::unique_ptr<XEmbedTrayHost> tray;
  std::optional<XWindow> icon;
  std::filesystem::path installed;  // the scratch prefix, when used

  void TearDown() override {
    app.reset();
    tray.reset();
    lab.reset();
  }
};

TEST_F(CompanionAppTrayTest, TheIconInTheTrayTogglesThePopupAndQuitEndsTheProcess) {
  TANDREL_REQUIRE_TOOL("trayer");
  ASSERT_NO_FATAL_FAILURE(startInTrayer());
  EXPECT_GE(icon->rect.left(), 1280 - 160) << "embedded in trayer's panel";
  EXPECT_FALSE(shownContent(xvfb.displayName())) << "no window at launch with a tray";

  ASSERT_TRUE(clickAt(xvfb.displayName(), icon->rect.center()));
  std::optional<XWindow> popup;
  ASSERT_TRUE(eventually([&] { return (popup = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  EXPECT_GE(popup->rect.top(), icon->rect.bottom()) << "under the icon";
  EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(popup->rect));

  // xdotool's synchronous move waits for motion: each click lands a pixel
  // away from the last one.
  std::this_thread::sleep_for(400ms);  // a second click, not a double click
  ASSERT_TRUE(clickAt(xvfb.displayName(), icon->rect.center() + QPoint(1, 0)));
  EXPECT_TRUE(eventually([&] { return !shownContent(xvfb.displayName()); }, 15s)) << "the second click closes it";
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(shownContent(xvfb.displayName())) << "and the same press does not reopen it";

  ASSERT_TRUE(clickAt(xvfb.displayName(), icon->rect.center() + QPoint(0, 1)));
  ASSERT_TRUE(eventually([&] { return (popup = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  quitThroughTheContent();
  EXPECT_NE(log().find("Terminating"), std::string::npos) << log();
}

TEST_F(CompanionAppTrayTest, OnTrayersDefaultPanelTheIconStandsOut) {
  TANDREL_REQUIRE_TOOL("trayer");
  TANDREL_REQUIRE_TOOL("import");
  ASSERT_NO_FATAL_FAILURE(startInTrayer());
  const QRect panel(1280 - 160, 0, 160, 24);
  const PanelContrast contrast = iconContrastOn([&] { return std::optional(panel); },
                                                icon->rect.width() * icon->rect.height() / 3, "tray-icon-on-trayer");
  EXPECT_GE(contrast.shareReaching, 0.5) << "see " << (uiFailureFolder() / "tray-icon-on-trayer.png");
}

TEST_F(CompanionAppTrayTest, WithoutATrayHostTheWindowOpensAtLaunch) {
  start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  EXPECT_EQ(window->name, "Tandrel Companion");
  quitThroughTheContent();
}

// A tray that starts after the app, as autostart often orders them, still
// gets the icon; the window opened at launch stays.
TEST_F(CompanionAppTrayTest, ATrayHostStartedAfterTheAppGetsTheIcon) {
  TANDREL_REQUIRE_TOOL("trayer");
  start();
  ASSERT_TRUE(eventually([&] { return shownContent(xvfb.displayName()).has_value(); }, 15s)) << log();
  tray = std::make_unique<XEmbedTrayHost>(xvfb.displayName(), bus.address());
  ASSERT_TRUE(tray->ready) << tray->process->log();
  icon = embeddedIcon();
  ASSERT_TRUE(icon) << log();
  EXPECT_TRUE(shownContent(xvfb.displayName())) << "the open window stays";
  quitThroughTheContent();
}

// The window opened at launch leaves the focus where it was: a device's
// typing goes to the user's window, not into ours.
TEST_F(CompanionAppTrayTest, WithoutATrayHostTheWindowAtLaunchLeavesTheFocusAlone) {
  TANDREL_REQUIRE_TOOL("xmessage");
  WindowManager manager(xvfb.displayName());
  ASSERT_TRUE(manager.ready);
  bool written = false;
  writePairedDeviceFixture(temp.path() / "secrets", temp.path() / "config/tandrel-companion/defaults.json", "Tablet",
                           written);
  ASSERT_TRUE(written) << "a paired device: no first-launch window";
  ChildProcess editor({"/usr/bin/env", "DISPLAY=" + xvfb.displayName(), "xmessage", "typing goes here"},
                      ChildProcess::Options{false, (temp.path() / "xmessage.log").string()});
  // Openbox focuses a new window, but not one it found mapped while it was
  // still starting: that one gets the focus as a user's click gives it.
  unsigned long focused = 0;
  ASSERT_TRUE(eventually([&] {
    if ((focused = activeWindow(xvfb.displayName())) != 0) return true;
    runShell("DISPLAY=" + xvfb.displayName() + " xdotool search --onlyvisible --class xmessage windowactivate 2>/dev/null");
    return false;
  }, 15s));
  start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  EXPECT_FALSE(eventually([&] { return activeWindow(xvfb.displayName()) != focused; }, 3s))
      << "the focus moved to " << activeWindow(xvfb.displayName()) << ", ours is " << idOf(*window);
  quitThroughTheContent();
}

TEST_F(CompanionAppTrayTest, ASecondCopyOpensThePopupUnderTheIconAndExits) {
  TANDREL_REQUIRE_TOOL("trayer");
  ASSERT_NO_FATAL_FAILURE(startInTrayer());
  EXPECT_EQ(startSecondCopy(), 0) << readFile(temp.path() / "second.log");
  std::optional<XWindow> popup;
  ASSERT_TRUE(eventually([&] { return (popup = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  EXPECT_GE(popup->rect.top(), icon->rect.bottom()) << "under the icon";
  EXPECT_NE(log().find("Another copy was started: showing the menu."), std::string::npos) << log();
  quitThroughTheContent();
}

TEST_F(CompanionAppTrayTest, WithoutATrayHostASecondCopyReopensTheClosedWindow) {
  WindowManager manager(xvfb.displayName());
  ASSERT_TRUE(manager.ready);
  start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  ASSERT_NO_FATAL_FAILURE(waitForTheFirstLaunchWindowsFocus());
  ASSERT_NO_FATAL_FAILURE(closeAsAUserDoes(*window));
  EXPECT_EQ(startSecondCopy(), 0) << readFile(temp.path() / "second.log");
  ASSERT_TRUE(eventually([&] {
    window = shownContent(xvfb.displayName());
    return window && activeWindow(xvfb.displayName()) == idOf(*window);
  }, 15s)) << "reopened with the focus: " << log();
  EXPECT_EQ(window->name, "Tandrel Companion");
  quitThroughTheContent();
}

TEST_F(CompanionAppTrayTest, AnInstalledCopysWindowsCarryTheAppIconAndItsLauncherEntryBringsTheMenuBack) {
  TANDREL_REQUIRE_TOOL("xprop");
  TANDREL_REQUIRE_TOOL("gio");
  ASSERT_NO_FATAL_FAILURE(useScratchInstall());
  WindowManager manager(xvfb.displayName());
  ASSERT_TRUE(manager.ready);
  start();
  std::optional<XWindow> window;
  ASSERT_TRUE(eventually([&] { return (window = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  const std::filesystem::path entry = installed / "share/applications/com.quillfen.tandrel.companion.desktop";
  const auto keys = desktopEntryKeys(entry);
  ASSERT_EQ(keys.count("StartupWMClass"), 1u) << readFile(entry);
  {
    SCOPED_TRACE("the window class the entry names");
    std::string wmClass;
    runShell("DISPLAY=" + xvfb.displayName() + " xprop -id " + window->id + " WM_CLASS", &wmClass);
    EXPECT_NE(wmClass.find(", \"" + keys.at("StartupWMClass") + "\"\n"), std::string::npos) << wmClass;
  }
  {
    SCOPED_TRACE("the app icon");
    const QImage published = publishedWindowIcon(xvfb.displayName(), window->id, 32);
    const QImage drawn(QString::fromStdString(
        (installed / "share/icons/hicolor/32x32/apps/com.quillfen.tandrel.companion.png").string()));
    ASSERT_FALSE(published.isNull()) << "no 32 px icon in _NET_WM_ICON";
    EXPECT_TRUE(regionMatches("window-icon-32", published, drawn.convertToFormat(QImage::Format_ARGB32)));
  }

  ASSERT_NO_FATAL_FAILURE(waitForTheFirstLaunchWindowsFocus());
  ASSERT_NO_FATAL_FAILURE(closeAsAUserDoes(*window));
  ChildProcess launcher(command({"gio", "launch", entry.string()}),
                        ChildProcess::Options{false, (temp.path() / "launcher.log").string()});
  EXPECT_EQ(launcher.waitForExit(15s).value_or(-1), 0) << readFile(temp.path() / "launcher.log");
  ASSERT_TRUE(eventually([&] { return (window = shownContent(xvfb.displayName())).has_value(); }, 15s)) << log();
  EXPECT_NE(log().find("Another copy was started: showing the menu."), std::string::npos) << log();
  quitThroughTheContent();
}

// The items registered with the StatusNotifierWatcher, as "service/path".
std::vector<std::string> registeredItems(const std::string& busAddress) {
  std::string reply;
  runShell("dbus-send --bus='" + busAddress +
               "' --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
               "org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher "
               "string:RegisteredStatusNotifierItems 2>/dev/null",
           &reply);
  std::vector<std::string> items;
  const std::regex item(R"re(string "([^"]+)")re");
  for (std::sregex_iterator it(reply.begin(), reply.end(), item), end; it != end; ++it) items.push_back((*it)[1]);
  return items;
}

TEST_F(CompanionAppTrayTest, OnAStatusNotifierHostTheItemCarriesTheTooltipAndAClickOpensThePopupAtThePointer) {
  TANDREL_REQUIRE_TOOL("status-notifier-watcher");
  TANDREL_REQUIRE_TOOL("gtk-sni-tray-standalone");
  StatusNotifierTrayHost host(xvfb.displayName(), bus.address());
  ASSERT_TRUE(host.ready) << host.watcher->log() << (host.host ? host.host->log() : "");
  start();
  std::vector<std::string> items;
  ASSERT_TRUE(eventually([&] { return !(items = registeredItems(bus.address())).empty(); }, 15s)) << log();
  ASSERT_EQ(items.size(), 1u);
  const std::size_t slash = items.front().find('/');
  const std::string service = items.front().substr(0, slash);
  const std::string path = slash == std::string::npos ? "/StatusNotifierItem" : items.front().substr(slash);
  const auto itemProperty = [&](const std::string& name) {
    std::string reply;
    runShell("dbus-send --bus='" + bus.address() + "' --print-reply --dest=" + service + " " + path +
                 " org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem string:" + name,
             &reply);
    return reply;
  };
  const std::string tooltip = itemProperty("ToolTip");
  EXPECT_NE(tooltip.find("string \"Tandrel Companion\""), std::string::npos) << tooltip;
  const std::string title = itemProperty("Title");
  EXPECT_NE(title.find("string \"Tandrel Companion\""), std::string::npos) << title;
  EXPECT_FALSE(shownContent(xvfb.displayName())) << "no window at launch with a tray";

  if (hasTool("import")) {
    SCOPED_TRACE("the icon on the host's black bar");
    const auto barStart = [&]() -> std::optional<QRect> {
      std::optional<XWindow> bar;
      for (const XWindow& w : programWindows(xvfb.displayName(), "gtk-sni-tray-standalone")) {
        if (!bar || w.rect.width() > bar->rect.width()) bar = w;
      }
      if (!bar) return std::nullopt;
      return bar->rect.intersected(QRect(0, 0, 160, 800));
    };
    const PanelContrast contrast = iconContrastOn(barStart, 16 * 16 / 2, "tray-icon-on-sni-bar");
    EXPECT_LT(contrastRatio(contrast.panel, qRgb(0, 0, 0)), 1.2) << "a black bar";
    EXPECT_GE(contrast.shareReaching, 0.5) << "see " << (uiFailureFolder() / "tray-icon-on-sni-bar.png");
  }

  // The host's bar runs along the top edge with the first item at its left;
  // an item on the bus has no geometry, so the popup opens at the pointer.
  // The host may draw the item a moment after it registered: clicks, far
  // enough apart not to be a double click, until the popup shows.
  QPoint pointer(15, 15);
  std::optional<XWindow> popup;
  for (int attempt = 0; attempt < 5 && !popup; ++attempt, pointer += QPoint(1, 0)) {
    ASSERT_TRUE(clickAt(xvfb.displayName(), pointer));
    eventually([&] { return (popup = shownContent(xvfb.displayName())).has_value(); }, 2s);
  }
  ASSERT_TRUE(popup) << log();
  EXPECT_TRUE(QRect(0, 0, 1280, 800).contains(popup->rect));
  EXPECT_LE(popup->rect.left(), pointer.x());
  EXPECT_GT(popup->rect.top(), pointer.y());
  EXPECT_LE(popup->rect.top(), pointer.y() + 4) << "at the pointer";
  quitThroughTheContent();
}

// The element a screen reader hears the six digits from, spaced.
const AccessibleElement* codeElement(const std::vector<AccessibleElement>& elements) {
  static const std::regex spaced(R"(\d( \d){5})");
  for (const AccessibleElement& e : elements) {
    if (e.showing && std::regex_match(e.name, spaced)) return &e;
  }
  return nullptr;
}

std::optional<std::string> spokenCode(const std::vector<AccessibleElement>& elements) {
  const AccessibleElement* code = codeElement(elements);
  return code ? std::optional(code->name) : std::nullopt;
}

// The names of the elements directly inside the element at `parent`.
std::vector<std::string> namesInside(const std::vector<AccessibleElement>& elements, int parent) {
  std::vector<std::string> names;
  for (const AccessibleElement& e : elements) {
    if (e.parent == parent) names.push_back(e.name);
  }
  return names;
}

std::optional<AccessibleElement> showingElement(const std::vector<AccessibleElement>& elements, const std::string& name,
                                                const std::vector<std::string>& roles) {
  for (const AccessibleElement& e : elements) {
    if (e.showing && e.name == name && std::find(roles.begin(), roles.end(), e.role) != roles.end()) return e;
  }
  return std::nullopt;
}

std::string describe(const std::vector<AccessibleElement>& elements) {
  std::string text;
  for (const AccessibleElement& e : elements) text += e.role + " \"" + e.name + "\"" + (e.showing ? "" : " (hidden)") + "\n";
  return text;
}

const std::vector<std::string> kSwitchRoles{"push button", "toggle button", "check box", "switch"};

// Qt leaves popup windows out of the application's accessible children, so
// the clicks go to the same content in the window opened without a tray.
TEST_F(CompanionAppTrayTest, NewCodePairsADeviceAndAllowConnectionsClosesAndOpensThePort) {
  TANDREL_REQUIRE_NETNS_DEVICE_PEER();
  TANDREL_REQUIRE_PYATSPI();
  TANDREL_REQUIRE_TOOL("ss");
  AccessibilityBus accessibility(xvfb.displayName(), bus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {kTailnetHost})) << lab->failures();
  start();
  ASSERT_TRUE(eventually([&] { return listening(); }, 15s)) << log();
  ASSERT_TRUE(eventually([&] { return shownContent(xvfb.displayName()).has_value(); }, 15s)) << log();

  // Without a paired device the first launch opens a code a moment after
  // the listener; its block holds the "New code" that replaces it. The
  // window grows as the block appears: the button is clicked once it stays
  // where two readings found it.
  std::optional<AccessibleElement> before;
  auto elements = elementsOnceThey([&before](const Elements& all) {
    const auto button = spokenCode(all) ? showingElement(all, "New code", {"push button"}) : std::nullopt;
    const bool settled = button && before && button->extents == before->extents;
    before = button;
    return settled;
  });
  const std::optional<std::string> first = spokenCode(elements);
  const auto newCode = showingElement(elements, "New code", {"push button"});
  ASSERT_TRUE(first && newCode) << describe(elements);
  ASSERT_TRUE(clickAt(xvfb.displayName(), newCode->centre()));
  elements = elementsOnceThey([&](const Elements& all) { return spokenCode(all).value_or(*first) != *first; });
  const std::optional<std::string> spoken = spokenCode(elements);
  ASSERT_TRUE(spoken && *spoken != *first) << "a new code: " << describe(elements) << log();
  std::string code = *spoken;
  std::erase(code, ' ');
  EXPECT_FALSE(showingElement(elements, code, {"label", "text"})) << "the digits are read once, spaced";
  {
    SCOPED_TRACE("the code block is one group");
    const int group = codeElement(elements)->parent;
    ASSERT_GE(group, 0);
    EXPECT_EQ(elements[static_cast<std::size_t>(group)].role, "panel");
    const std::vector<std::string> inside = namesInside(elements, group);
    ASSERT_EQ(inside.size(), 4u) << describe(elements);
    EXPECT_EQ(inside[0], "Enter this code in Tandrel");
    EXPECT_EQ(inside[1], *spoken);
    EXPECT_EQ(inside[2].rfind("Expires in ", 0), 0u) << inside[2];
    EXPECT_EQ(inside[3], "New code");
  }

  {
    SCOPED_TRACE("a device pairs with the code the menu shows");
    InteractiveDevice device(ns, kTailnetHost, kPort, code, temp.path() / "device.json", temp.path() / "device.log");
    ASSERT_TRUE(device.opened().is_object()) << readFile(temp.path() / "device.log") << log();
    EXPECT_EQ(device.opened().value("ok", false), true) << device.opened().dump() << log();
    elements = elementsOnceThey([](const Elements& all) { return !spokenCode(all); });
    EXPECT_FALSE(spokenCode(elements)) << "the used code goes: " << describe(elements);
    device.close();
  }

  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "switched on again" : "switched off");
    elements = elementsOnceThey([](const Elements& all) { return showingElement(all, "Allow connections", kSwitchRoles).has_value(); });
    const auto allow = showingElement(elements, "Allow connections", kSwitchRoles);
    ASSERT_TRUE(allow) << describe(elements);
    ASSERT_TRUE(clickAt(xvfb.displayName(), allow->centre()));
    EXPECT_TRUE(eventually([&] { return listening() == on; }, 15s)) << log();
    if (!on) {
      elements = elementsOnceThey([](const Elements& all) { return showingElement(all, "Off", {"label"}).has_value(); });
      EXPECT_TRUE(showingElement(elements, "Off", {"label"})) << describe(elements);
    }
  }
  quitThroughTheContent();
}

// The window as the executable draws it, at launch (no tailnet in the
// namespace) and switched off, against committed references.
// A read-only bind mount over a folder, undone at the end of the scope
// (root writes through a folder's mode).
struct ReadOnlyFolder {
  explicit ReadOnlyFolder(const std::filesystem::path& folder) : folder(folder) {
    const std::string quoted = "'" + folder.string() + "'";
    mounted = runShell("mount --bind " + quoted + " " + quoted + " && mount -o remount,bind,ro " + quoted + " " +
                       quoted) == 0;
  }
  ~ReadOnlyFolder() {
    if (mounted) runShell("umount '" + folder.string() + "'");
  }
  std::filesystem::path folder;
  bool mounted = false;
};

// Settings that cannot be written still move the listener: switched off,
// the port closes, and the failed write is the error the menu shows.
TEST_F(CompanionAppTrayTest, AllowConnectionsOffClosesThePortWhenTheSettingsCannotBeWritten) {
  TANDREL_REQUIRE_NETNS_DEVICE_PEER();
  TANDREL_REQUIRE_PYATSPI();
  TANDREL_REQUIRE_TOOL("ss");
  TANDREL_REQUIRE_TOOL("mount");
  AccessibilityBus accessibility(xvfb.displayName(), bus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {kTailnetHost})) << lab->failures();
  const auto settings = temp.path() / "config/tandrel-companion";
  std::filesystem::create_directories(settings);
  ReadOnlyFolder readOnly(settings);
  ASSERT_TRUE(readOnly.mounted);
  start();
  ASSERT_TRUE(eventually([&] { return listening(); }, 15s)) << log();
  // Without a paired device the first launch opens a pairing code, whose
  // block pushes the switch down as it appears: find the switch after it.
  auto elements = elementsOnceThey([](const Elements& all) {
    return showingElement(all, "Allow connections", kSwitchRoles).has_value() && spokenCode(all).has_value();
  });
  const auto allow = showingElement(elements, "Allow connections", kSwitchRoles);
  ASSERT_TRUE(allow && spokenCode(elements)) << describe(elements);
  ASSERT_TRUE(clickAt(xvfb.displayName(), allow->centre()));
  EXPECT_TRUE(eventually([&] { return !listening(); }, 15s)) << log();
  auto showsTheFailure = [](const Elements& all) {
    return std::any_of(all.begin(), all.end(), [](const AccessibleElement& e) {
      return e.showing && e.name.find("Read-only file system") != std::string::npos;
    });
  };
  elements = elementsOnceThey(showsTheFailure);
  EXPECT_TRUE(showsTheFailure(elements)) << describe(elements) << log();
  quitThroughTheContent();
}

TEST_F(CompanionAppTrayTest, TheWindowsOwnStatesMatchTheirReferences) {
  TANDREL_REQUIRE_PYATSPI();
  TANDREL_REQUIRE_TOOL("import");
  AccessibilityBus accessibility(xvfb.displayName(), bus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  start();
  auto settledShot = [&](const std::string& reference, const std::string& status) {
    SCOPED_TRACE(reference);
    ASSERT_TRUE(eventually([&] { return showingElement(accessibleElements(bus.address(), kCompanionApplicationName, 5s), status, {"label"}).has_value(); }, 15s))
        << describe(accessibleElements(bus.address(), kCompanionApplicationName, 5s));
    std::optional<XWindow> window;
    QImage shot;
    // Settled: two captures in a row alike.
    ASSERT_TRUE(eventually([&] {
      window = shownContent(xvfb.displayName());
      if (!window) return false;
      const QImage now = captureScreen(xvfb.displayName()).copy(window->rect);
      const bool same = !shot.isNull() && now == shot;
      shot = now;
      if (!same) std::this_thread::sleep_for(200ms);
      return same;
    }, 15s)) << log();
    EXPECT_TRUE(matchesReference("app-" + reference, shot));
  };
  settledShot("no-tailscale-light", "Tailscale isn\u2019t connected");
  const auto elements = accessibleElements(bus.address(), kCompanionApplicationName);
  const auto allow = showingElement(elements, "Allow connections", kSwitchRoles);
  ASSERT_TRUE(allow) << describe(elements);
  ASSERT_TRUE(clickAt(xvfb.displayName(), allow->centre()));
  settledShot("off-light", "Off");
  quitThroughTheContent();
}

}  // namespace
}  // namespace tandrel::testing
