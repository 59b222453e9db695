// The built tandrel-companion's settings window as a user meets it: openbox
// manages the screen, trayer holds the icon, AT-SPI finds the elements and
// xdotool clicks and types. "Settings…" in the tray popup maps the window,
// titled by its tab; each tab against its reference; Apply with letters in
// Port, with a port another socket holds; the streaming test on the real
// capture of the Xvfb screen.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPoint>
#include <QRect>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/netns_lab.h"
#include "network/pairing_metadata_store.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "platform/filestore/file_secret_store.h"
#include "support/paired_device_fixture.h"
#include "support/polling.h"
#include "support/companion_app_process.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui/core/companion_theme_colors.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/program_windows.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHost = "100.64.0.1";
QRgb warningLight() {
  const ui::Rgba rgba = ui::companionThemeColor(ui::CompanionThemeColor::warning, ui::CompanionAppearance::light);
  return qRgb(rgba.red, rgba.green, rgba.blue);
}
constexpr const char* kPortError = "The port must be between 1 and 65,535.";

// The program's mapped windows; only those named `name` when one is given.
std::vector<XWindow> viewableWindows(const std::string& display, const std::optional<std::string>& name) {
  std::vector<XWindow> windows;
  for (XWindow& w : programWindows(display)) {
    if ((!name || w.name == *name) && isViewable(display, w.id)) windows.push_back(std::move(w));
  }
  return windows;
}

// The icon trayer embedded in its panel along the top edge.
std::optional<XWindow> trayIcon(const std::string& display) {
  for (const XWindow& w : viewableWindows(display, std::nullopt)) {
    if (w.rect.width() <= 32 && w.rect.height() <= 32 && w.rect.top() < 24 && w.rect.left() >= 1280 - 160) return w;
  }
  return std::nullopt;
}

// The window the window manager made active.
bool isActive(const std::string& display, const XWindow& window) {
  std::string text;
  runShell("DISPLAY=" + display + " xprop -root _NET_ACTIVE_WINDOW 2>/dev/null", &text);
  const auto at = text.find("0x");
  return at != std::string::npos && std::stoull(text.substr(at), nullptr, 16) == std::stoull(window.id, nullptr, 16);
}

std::string dump(const std::vector<AccessibleElement>& elements) {
  std::string all;
  for (const auto& element : elements)
    all += element.role + ": " + element.name + " [" + element.description + "|" + element.text + "]\n";
  return all;
}

class CompanionAppSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_ROOT();
    TANDREL_REQUIRE_TOOL("ip");
    TANDREL_REQUIRE_XVFB(xvfb);
    for (const char* tool : {"xdotool", "xwininfo", "xprop", "dbus-daemon", "trayer", "openbox", "import"})
      TANDREL_REQUIRE_TOOL(tool);
    TANDREL_REQUIRE_PYATSPI();
    ASSERT_TRUE(bus.ok());
    // The panel before the window manager: trayer's dock window is then
    // mapped before openbox takes it over.
    tray = std::make_unique<XEmbedTrayHost>(xvfb.displayName(), bus.address());
    ASSERT_TRUE(tray->ready) << tray->process->log();
    manager = std::make_unique<WindowManager>(xvfb.displayName());
    ASSERT_TRUE(manager->ready) << manager->process->log();
    accessibility = std::make_unique<AccessibilityBus>(xvfb.displayName(), bus.address());
    ASSERT_TRUE(accessibility->ready) << accessibility->process->log();
    lab = std::make_unique<NetnsLab>("settings");
    ns = lab->add("h");
    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {})) << lab->failures();
    app = std::make_unique<CompanionAppProcess>(TANDREL_COMPANION, temp.path());
  }

  void TearDown() override {
    app.reset();
    lab.reset();
  }

  void start() {
    // A namespace of its own: the tailnet is the test's TUN device.
    ASSERT_TRUE(app->start({ns, xvfb.displayName(), bus.address(), "unix:path=/nonexistent/tandrel-no-system-bus",
                            {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_SCALE_FACTOR=1"}}));
  }
  std::string log() const { return app->logText(); }
  const std::string& display() const { return xvfb.displayName(); }

  std::vector<AccessibleElement> elements() { return accessibleElements(bus.address(), kCompanionApplicationName); }

  // Waits until a showing element with this role and name is there (and
  // enabled, where `enabled`: a click on a disabled button does nothing).
  std::optional<AccessibleElement> waitForElement(const std::string& role, const std::string& name,
                                                  bool enabled = false) {
    std::optional<AccessibleElement> found;
    const auto ready = [&] { return found && found->showing && (!enabled || found->enabled); };
    eventually(
        [&] {
          found = findAccessible(elements(), role, name);
          return ready() && !found->extents.isEmpty();
        },
        15s);
    return ready() ? found : std::nullopt;
  }

  // The window titled `title`, when mapped at its fixed size.
  std::optional<XWindow> settingsWindow(const std::string& title) {
    for (XWindow& w : viewableWindows(display(), title)) {
      if (w.rect.size() == QSize(570, 410)) return std::move(w);
    }
    return std::nullopt;
  }

  // The window titled `title`, once mapped.
  std::optional<XWindow> waitForSettings(const std::string& title) {
    std::optional<XWindow> window;
    eventually([&] { return (window = settingsWindow(title)).has_value(); }, 15s);
    return window;
  }

  // Starts the app, clicks its tray icon, then "Settings…" in the popup.
  std::optional<XWindow> openSettingsFromTheTray() {
    start();
    // Twice at one place: an icon being embedded may show for a moment
    // where it does not stay.
    std::optional<XWindow> icon;
    const auto settled = [&] {
      const auto first = trayIcon(display());
      std::this_thread::sleep_for(200ms);
      icon = trayIcon(display());
      return first && icon && first->rect == icon->rect;
    };
    if (!eventually(settled, 15s)) {
      ADD_FAILURE() << "no tray icon: " << log();
      return std::nullopt;
    }
    return clickSettingsInThePopup(*icon, "General");
  }

  // The popup, while mapped.
  std::optional<XWindow> shownPopup() {
    for (XWindow& w : viewableWindows(display(), "Tandrel Companion")) {
      if (w.rect.width() > 32) return std::move(w);
    }
    return std::nullopt;
  }

  // Opens the popup from `icon` and clicks its "Settings…"; the window
  // titled `title` once mapped. Without a paired device the first launch's
  // code can arrive just after the popup was read, and its block pushes
  // "Settings…" down from under the click: the popup, still open at another
  // size, is read again.
  // The app learns of a new AT-SPI listener over the bus after the listener
  // has registered: a popup that shows before then sends no event. It is
  // closed by a press outside it and opened again under a new listener.
  std::optional<XWindow> clickSettingsInThePopup(const XWindow& icon, const std::string& title) {
    std::unique_ptr<AccessiblePopupWatch> popup;
    std::vector<AccessibleElement> shown;
    for (int opening = 0; opening < 2 && shown.empty(); ++opening) {
      if (opening > 0 && shownPopup()) {
        if (!clickAt(display(), QPoint(640, 780)) || !eventually([&] { return !shownPopup(); }, 10s)) break;
      }
      popup = std::make_unique<AccessiblePopupWatch>(bus.address(), kCompanionApplicationName);
      if (!popup->listening()) {
        ADD_FAILURE() << "no AT-SPI listener";
        return std::nullopt;
      }
      if (!clickAt(display(), icon.rect.center())) return std::nullopt;
      shown = popup->elements();
    }
    for (int reading = 0; reading < 3; ++reading, shown = popup->elementsAgain()) {
      const auto settings = findAccessible(shown, "push button", "Settings\xE2\x80\xA6");
      if (!settings) {
        ADD_FAILURE() << "no \"Settings…\" in the popup: " << dump(shown) << log();
        return std::nullopt;
      }
      const QRect read = shown.front().extents;  // the content, filling the popup
      if (!clickAt(display(), settings->centre())) return std::nullopt;
      std::optional<XWindow> window;
      bool moved = false;
      eventually(
          [&] {
            window = settingsWindow(title);
            const auto open = shownPopup();
            moved = !window && open && open->rect != read;
            return window || moved;
          },
          15s);
      if (window) return window;
      if (!moved) break;
    }
    ADD_FAILURE() << "the settings window never mapped: " << log();
    return std::nullopt;
  }

  // Clicks the tab `title` and waits for the window's title to follow.
  std::optional<XWindow> selectTab(const std::string& title) {
    const auto tab = waitForElement("page tab", title);
    if (!tab) {
      ADD_FAILURE() << "no tab " << title << ": " << dump(elements());
      return std::nullopt;
    }
    if (!clickAt(display(), tab->centre())) return std::nullopt;
    auto window = waitForSettings(title);
    if (!window) ADD_FAILURE() << "the title did not follow the tab " << title;
    return window;
  }

  // Selects all of Port's text and types `text` in its place, then Apply.
  void typePortAndApply(const std::string& text) {
    const auto port = waitForElement("text", "Port");
    ASSERT_TRUE(port) << dump(elements());
    ASSERT_TRUE(clickAt(display(), port->centre()));
    ASSERT_TRUE(xdotool(display(), "key --clearmodifiers ctrl+a"));
    ASSERT_TRUE(xdotool(display(), "type --delay 30 '" + text + "'"));
    const auto apply = waitForElement("push button", "Apply");
    ASSERT_TRUE(apply);
    ASSERT_TRUE(clickAt(display(), apply->centre()));
  }

  std::string portText() {
    const auto port = findAccessible(elements(), "text", "Port");
    return port ? port->text : std::string("<no Port field>");
  }

  // A label whose name matches `pattern`, once one shows.
  std::optional<AccessibleElement> waitForLabelMatching(const std::regex& pattern) {
    std::optional<AccessibleElement> found;
    eventually(
        [&] {
          for (const auto& element : elements()) {
            if (element.role == "label" && element.showing &&
                (std::regex_match(element.name, pattern) || std::regex_match(element.description, pattern))) {
              found = element;
              return true;
            }
          }
          return false;
        },
        20s);
    return found;
  }

  TempDir temp;
  XvfbServer xvfb{XvfbServer::Options{1280, 800, 24, {}}};
  PrivateDBus bus;
  std::unique_ptr<WindowManager> manager;
  std::unique_ptr<XEmbedTrayHost> tray;
  std::unique_ptr<AccessibilityBus> accessibility;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::unique_ptr<CompanionAppProcess> app;
};

TEST_F(CompanionAppSettingsTest, SettingsFromTheTrayMapsTheWindowAndEachTabMatchesItsReference) {
  const auto general = openSettingsFromTheTray();
  ASSERT_TRUE(general);
  EXPECT_TRUE(eventually([&] { return isActive(display(), *general); }, 10s)) << "activated";
  // The tray icon's untitled window takes the application name too.
  EXPECT_TRUE(eventually(
      [&] {
        const auto named = viewableWindows(display(), "Tandrel Companion");
        return std::none_of(named.begin(), named.end(), [](const XWindow& w) { return w.rect.width() > 32; });
      },
      10s))
      << "the popup closed";

  struct TabCase {
    const char* title;
    const char* reference;
  };
  const TabCase tabs[] = {{"General", "settings-app-general"},
                          {"Network", "settings-app-network"},
                          {"Permissions", "settings-app-permissions"},
                          {"Video", "settings-app-video"},
                          {"Security", "settings-app-security"}};
  for (const TabCase& tab : tabs) {
    SCOPED_TRACE(tab.title);
    const auto window = selectTab(tab.title);
    ASSERT_TRUE(window);
    // What differs from machine to machine or run to run is painted over:
    // the host name in Name and the fresh identity's fingerprint.
    std::vector<QRect> masks;
    if (const auto name = findAccessible(elements(), "text", "Name shown in Tandrel"); name && name->showing)
      masks.push_back(name->extents);
    for (const auto& element : elements()) {
      if (element.name == "Fingerprint" && element.showing) masks.push_back(element.extents);
    }
    std::this_thread::sleep_for(300ms);  // the tab's first paint
    const QImage screen = captureScreen(display());
    ASSERT_FALSE(screen.isNull());
    QImage shown = screen.copy(window->rect);
    QPainter painter(&shown);
    for (const QRect& mask : masks) painter.fillRect(mask.translated(-window->rect.topLeft()), Qt::black);
    painter.end();
    EXPECT_TRUE(matchesReference(tab.reference, shown));
  }

  // Asked again, the one window comes back raised and active.
  const auto hidden = viewableWindows(display(), "Security");
  ASSERT_EQ(hidden.size(), 1u);
  ASSERT_TRUE(xdotool(display(), "windowminimize --sync " + hidden.front().id));
  const auto icon = trayIcon(display());
  ASSERT_TRUE(icon);
  const auto again = clickSettingsInThePopup(*icon, "Security");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, hidden.front().id) << "the same window";
  EXPECT_TRUE(eventually([&] { return isActive(display(), *again); }, 10s));
}

TEST_F(CompanionAppSettingsTest, LettersInPortShowTheWarningAndStayInTheField) {
  ASSERT_TRUE(openSettingsFromTheTray());
  const auto network = selectTab("Network");
  ASSERT_TRUE(network);
  typePortAndApply("abc");
  const auto warning = waitForElement("label", kPortError);
  ASSERT_TRUE(warning) << dump(elements());
  EXPECT_EQ(portText(), "abc");
  const QImage screen = captureScreen(display());
  EXPECT_TRUE(regionContainsColor(screen, warning->extents, warningLight(), 40)) << "in the warning colour";
}

TEST_F(CompanionAppSettingsTest, APortHeldByAnotherSocketShowsTheListenersError) {
  TANDREL_REQUIRE_TOOL("/usr/bin/python3");
  ASSERT_TRUE(lab->addAddress(ns, "tailscale0", kHost)) << lab->failures();
  ChildProcess holder({"ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
                       "import socket,sys\n"
                       "s=socket.socket();s.bind(('0.0.0.0',0));s.listen()\n"
                       "print(s.getsockname()[1],flush=True);sys.stdin.read()"},
                      ChildProcess::Options{true, ""});
  const auto held = holder.waitFor([](const std::string& line) { return !line.empty(); }, 15s);
  ASSERT_TRUE(held);
  ASSERT_TRUE(openSettingsFromTheTray());
  ASSERT_TRUE(selectTab("Network"));
  ASSERT_TRUE(waitForLabelMatching(std::regex("Reachable at 100\\.64\\.0\\.1 \xC2\xB7 Tailscale only")))
      << dump(elements()) << log();
  typePortAndApply(*held);
  const auto status = waitForLabelMatching(std::regex("Error \xC2\xB7 .*Address already in use.*"));
  ASSERT_TRUE(status) << dump(elements()) << log();
  EXPECT_FALSE(findAccessible(elements(), "label", kPortError)) << "not an Apply error";
  EXPECT_EQ(portText(), *held);
  holder.closeInput();
  holder.waitForExit(10s);
}

TEST_F(CompanionAppSettingsTest, TheStreamingTestRunsOnTheScreenAndStops) {
  ASSERT_TRUE(openSettingsFromTheTray());
  ASSERT_TRUE(selectTab("Video"));
  ASSERT_TRUE(waitForLabelMatching(std::regex("Stopped"))) << dump(elements());
  // Enabled once the screen recording check has answered.
  const auto run = waitForElement("push button", "Run a streaming test", true);
  ASSERT_TRUE(run) << dump(elements());
  ASSERT_TRUE(clickAt(display(), run->centre()));
  const auto running = waitForLabelMatching(std::regex("Running \xC2\xB7 .+ \xC2\xB7 1280\xC3\x97" "800"));
  ASSERT_TRUE(running) << dump(elements()) << log();
  const auto stop = waitForElement("push button", "Stop");
  ASSERT_TRUE(stop) << dump(elements());
  // "Stop" takes the place of the button just clicked; xdotool's
  // synchronous move waits for motion, so the click lands a pixel away.
  ASSERT_TRUE(clickAt(display(), stop->centre() + QPoint(1, 0)));
  EXPECT_TRUE(waitForLabelMatching(std::regex("Stopped"))) << dump(elements()) << log();
  EXPECT_TRUE(waitForElement("push button", "Run a streaming test"));
}

TEST_F(CompanionAppSettingsTest, ForgetOnTheSecondOfTwoNamesakesRemovesExactlyThatDevice) {
  const std::filesystem::path secrets = app->secretsFolder();
  const std::filesystem::path defaultsFile = app->defaultsFile();
  const std::string name = "Anna\xE2\x80\x99s iPad";
  bool written = false;
  const auto first = writePairedDeviceFixture(secrets, defaultsFile, name, written);
  ASSERT_TRUE(written);
  const auto second = writePairedDeviceFixture(secrets, defaultsFile, name, written);
  ASSERT_TRUE(written);
  const auto now = std::chrono::system_clock::now();
  {
    network::UserDefaultsPairingMetadataStore paired(std::make_shared<platform::JsonFileUserDefaults>(defaultsFile));
    ASSERT_TRUE(paired.save({{name, first.fingerprint, first.devicePublicKey, now - 1h},
                             {name, second.fingerprint, second.devicePublicKey, now}}));
  }
  ASSERT_TRUE(openSettingsFromTheTray());
  ASSERT_TRUE(selectTab("Security"));
  std::vector<AccessibleElement> forgets;
  ASSERT_TRUE(eventually(
      [&] {
        forgets.clear();
        for (const auto& element : elements()) {
          if (element.role == "push button" && element.name == "Forget " + name && element.showing)
            forgets.push_back(element);
        }
        return forgets.size() == 2;
      },
      15s))
      << dump(elements());
  const auto lower = forgets[0].extents.top() > forgets[1].extents.top() ? forgets[0] : forgets[1];
  ASSERT_TRUE(clickAt(display(), lower.centre()));

  platform::FileSecretStore store(secrets);
  const auto keyOf = [&store](const PairedDeviceFixture& device) {
    auto key = store.read("pairing.shared-key." + device.fingerprint);
    return key && *key ? std::optional(**key) : std::nullopt;
  };
  // The key goes first, then the list is saved.
  std::vector<network::PairedClient> left;
  EXPECT_TRUE(eventually([&] { return !keyOf(second) && (left = app->pairedDevices()).size() == 1; }, 10s))
      << "the second device's key and entry are gone";
  EXPECT_EQ(keyOf(first), std::optional(first.sharedKey)) << "the first keeps its key";
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.front().fingerprint, first.fingerprint);
  EXPECT_TRUE(eventually(
      [&] {
        int shown = 0;
        for (const auto& element : elements()) shown += element.name == "Forget " + name && element.showing;
        return shown == 1;
      },
      10s));
}

}  // namespace
}  // namespace tandrel::testing
