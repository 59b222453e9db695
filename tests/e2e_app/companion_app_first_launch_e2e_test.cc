// The built tandrel-companion's first launch as a new user meets it, on a
// private Xvfb with openbox, trayer and the AT-SPI bus, inside a network
// namespace with a tailnet address: the window opens with the hidden code,
// a real click shows the six digits, --pairing-qr draws the QR code into
// the same window (zbarimg reads it off the screen), and a device that
// pairs with the code shown closes the window and leaves the autostart
// entry behind. Closing the window applies the open-at-login choice too;
// quitting the app with the window open does not.

#include <gtest/gtest.h>
#include <signal.h>

#include <QBuffer>
#include <QImage>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/child_process.h"
#include "support/netns_lab.h"
#include "support/polling.h"
#include "support/private_companion_copy.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "support/zbar_decode.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/program_windows.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHost = "100.64.0.1";
constexpr const char* kTitle = "Welcome to Tandrel Companion";

struct Geometry {
  int width = 0;
  int height = 0;
};

class CompanionFirstLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_NETNS_DEVICE_PEER();
    TANDREL_REQUIRE_XVFB(xvfb);
    TANDREL_REQUIRE_TOOL("xdotool");
    TANDREL_REQUIRE_TOOL("openbox");
    TANDREL_REQUIRE_TOOL("trayer");
    TANDREL_REQUIRE_TOOL("zbarimg");
    TANDREL_REQUIRE_TOOL("desktop-file-validate");
    TANDREL_REQUIRE_TOOL("dbus-daemon");
    TANDREL_REQUIRE_PYATSPI();
    ASSERT_TRUE(bus.ok());
    lab = std::make_unique<NetnsLab>("flw");
    ns = lab->add("h");
    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {kHost})) << lab->failures();
    for (const char* folder : {"config", "data", "state", "run", "secrets", "home"}) {
      fs::create_directories(temp.path() / folder);
      fs::permissions(temp.path() / folder, fs::perms::owner_all);
    }
    installPrivateCopy();
  }

  void TearDown() override {
    app.reset();
    lab.reset();
  }

  void installPrivateCopy() { executable = installPrivateCompanionCopy(TANDREL_COMPANION, temp.path() / "prefix"); }

  std::vector<std::string> environment() const {
    auto variables = freshCompanionStateEnvironment(temp.path());
    variables.push_back("HOME=" + (temp.path() / "home").string());
    variables.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandrel-no-system-bus");
    return variables;
  }

  void start(const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns, "/usr/bin/env"};
    for (auto& variable : environment()) argv.push_back(variable);
    for (auto& variable : extraEnvironment) argv.push_back(variable);
    argv.push_back(executable.string());
    app = std::make_unique<SessionProgram>(xvfb.displayName(), bus.address(), argv);
    ASSERT_TRUE((*app)->started());
  }
  std::string log() const { return app ? app->log() : std::string(); }

  // The first-launch window's size while it is mapped; none otherwise.
  std::optional<Geometry> shownWindow() {
    std::string out;
    if (runShell("DISPLAY=" + xvfb.displayName() + " xdotool search --onlyvisible --name '^" + kTitle +
                     "$' getwindowgeometry --shell 2>/dev/null",
                 &out) != 0) {
      return std::nullopt;
    }
    std::smatch width, height;
    if (!std::regex_search(out, width, std::regex("WIDTH=(\\d+)")) ||
        !std::regex_search(out, height, std::regex("HEIGHT=(\\d+)")))
      return std::nullopt;
    return Geometry{std::stoi(width[1]), std::stoi(height[1])};
  }

  std::vector<AccessibleElement> elements() { return accessibleElements(bus.address(), kCompanionApplicationName); }

  // The login item the open-at-login choice writes.
  fs::path autostartEntry() const { return temp.path() / "config/autostart/com.quillfen.tandrel.companion.desktop"; }

  // The spaced digits a screen reader hears for the code, once shown.
  std::optional<std::string> spokenCode() {
    static const std::regex spaced("^\\d( \\d){5}$");
    for (const auto& element : elements()) {
      if (element.showing && std::regex_match(element.name, spaced)) return element.name;
    }
    return std::nullopt;
  }

  // The QR code zbarimg reads off the whole screen.
  std::optional<std::string> linkOnScreen() {
    QImage screen = captureScreen(xvfb.displayName());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (screen.isNull() || !screen.save(&buffer, "PNG")) return std::nullopt;
    return zbarDecode(base::ByteView(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                     static_cast<std::size_t>(png.size())));
  }

  TempDir temp;
  XvfbServer xvfb{XvfbServer::Options{1280, 800, 24, {}}};
  PrivateDBus bus;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  fs::path executable;
  std::unique_ptr<SessionProgram> app;
};

// The window's pixels reach the X server over the socket: a backing store
// in memory shared with the server (which then lies in the app's mappings)
// would make every repaint of the expiry line wait for a round trip first.
TEST_F(CompanionFirstLaunchTest, TheWindowIsDrawnWithoutMemorySharedWithTheServer) {
  start();
  ASSERT_TRUE(eventually([&] { return shownWindow().has_value(); }, 20s)) << log();
  const std::string maps = readFile("/proc/" + std::to_string((*app)->pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("/memfd:xorg"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("/SYSV"), std::string::npos) << maps;
}

// Nothing in a Wayland session can grant either permission: the window
// says why under each step as it opens, before anything is pressed.
TEST_F(CompanionFirstLaunchTest, AWaylandSessionSaysWhyUnderEachStepAsTheWindowOpens) {
  AccessibilityBus accessibility(xvfb.displayName(), bus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  start({"XDG_SESSION_TYPE=wayland"});
  ASSERT_TRUE(eventually([&] { return shownWindow().has_value(); }, 20s)) << log();
  const std::vector<std::string> lines{
      "Screen sharing needs an X11 session: log out and choose one on the login screen (often \u201CXorg\u201D).",
      "Input needs an X11 session: log out and choose one on the login screen (often \u201CXorg\u201D)."};
  std::vector<AccessibleElement> seen;
  const auto showsEveryLine = [&] {
    seen = elements();
    return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::any_of(seen.begin(), seen.end(),
                         [&](const AccessibleElement& e) { return e.showing && e.name == line; });
    });
  };
  const auto shownNames = [&seen] {
    std::string names;
    for (const auto& e : seen) names += e.showing ? e.role + ": " + e.name + "\n" : "";
    return names;
  };
  EXPECT_TRUE(eventually(showsEveryLine, 20s)) << shownNames() << log();
  EXPECT_TRUE(findAccessible(seen, "push button", "Allow Screen Recording")) << shownNames();
}

TEST_F(CompanionFirstLaunchTest, ShowsTheCodeThenTheQRCodeAndClosesOnceADevicePairs) {
  XEmbedTrayHost tray(xvfb.displayName(), bus.address());
  ASSERT_TRUE(tray.ready) << tray.process->log();
  WindowManager openbox(xvfb.displayName());
  ASSERT_TRUE(openbox.ready) << openbox.process->log();
  AccessibilityBus accessibility(xvfb.displayName(), bus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  start();

  // Mapped 560 wide, the pairing step waiting behind "Show pairing code".
  std::optional<Geometry> window;
  ASSERT_TRUE(eventually([&] { return (window = shownWindow()).has_value(); }, 20s)) << log();
  EXPECT_EQ(window->width, 560);
  std::optional<AccessibleElement> show;
  ASSERT_TRUE(eventually(
      [&] {
        show = findAccessible(elements(), "push button", "Show pairing code");
        return show && show->showing;
      },
      20s))
      << log();
  EXPECT_FALSE(spokenCode());

  // A real click: the six digits appear, spelled out for screen readers.
  ASSERT_TRUE(clickAt(xvfb.displayName(), show->centre()));
  std::optional<std::string> spoken;
  ASSERT_TRUE(eventually([&] { return (spoken = spokenCode()).has_value(); }, 15s)) << log();

  // The command line asks the running copy for a QR code: it appears in the
  // same window.
  std::string command = "env -i PATH=/usr/bin:/bin";
  for (auto& variable : environment()) command += " " + variable;
  std::string reply;
  ASSERT_EQ(runShell(command + " " + executable.string() + " --pairing-qr 2>/dev/null", &reply), 0) << reply << log();
  auto json = base::parseJson(reply.substr(0, reply.find('\n')));
  ASSERT_TRUE(json) << reply;
  ASSERT_EQ(json->size(), 2u) << reply;
  EXPECT_EQ(json->value("window", ""), "shown") << reply;
  const auto expires = json->value("expiresInSeconds", -1);
  EXPECT_GE(expires, 0) << reply;
  EXPECT_LE(expires, 300) << reply;

  std::optional<std::string> link;
  ASSERT_TRUE(eventually([&] { return (link = linkOnScreen()).has_value(); }, 15s)) << log();
  ASSERT_TRUE(eventually([&] { return (spoken = spokenCode()).has_value(); }, 5s)) << log();
  std::string digits = *spoken;
  digits.erase(std::remove(digits.begin(), digits.end(), ' '), digits.end());
  const std::regex pairing("^tandrel://pair\\?host=100\\.64\\.0\\.1&port=59590&code=(\\d{6})&name=[^&]+&fp=[0-9A-F:]{29}$");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(*link, parts, pairing)) << *link;
  EXPECT_EQ(parts[1].str(), digits) << "the QR code carries the code the window shows";
  ASSERT_TRUE(shownWindow());
  EXPECT_EQ(shownWindow()->width, 560);

  // A device pairs with that code: the window closes by itself, and the
  // open-at-login choice (on) is applied.
  std::string peer;
  ASSERT_EQ(runShell("timeout 30 " + NetnsLab::exec(ns) + "/usr/bin/python3 " +
                         (sourceDir() / "tests/e2e/tailnet_device_peer.py").string() + " " + kHost + " 59590 " +
                         digits + " 2>&1",
                     &peer),
            0)
      << peer << log();
  EXPECT_TRUE(eventually([&] { return !shownWindow(); }, 15s)) << log();
  const fs::path entry = autostartEntry();
  ASSERT_TRUE(eventually([&] { return fs::exists(entry); }, 10s)) << log();
  std::string validation;
  EXPECT_EQ(runShell("desktop-file-validate " + entry.string() + " 2>&1", &validation), 0) << validation;
}

// How the first-launch window, open with the switch on, goes away.
enum class Ending { userCloses, quitInTheMenu, terminated };

class CompanionFirstLaunchEndingTest : public CompanionFirstLaunchTest,
                                       public ::testing::WithParamInterface<Ending> {
 protected:
  // Activates the window `id`, then sends it `key` until `gone` holds.
  bool pressUntil(const std::string& id, const std::string& key, const std::function<bool()>& gone) {
    return eventually([&] {
      runShell("DISPLAY=" + xvfb.displayName() + " xdotool windowactivate --sync " + id + " key " + key +
               " 2>/dev/null");
      return eventually(gone, 1s);
    }, 15s);
  }

  // The menu's window (opened at launch without a tray host), raised, and
  // a real click on its "Quit".
  void quitInTheMenu() {
    std::optional<XWindow> menu;
    ASSERT_TRUE(eventually([&] {
      for (const XWindow& w : programWindows(xvfb.displayName())) {
        if (w.name == "Tandrel Companion" && isViewable(xvfb.displayName(), w.id)) menu = w;
      }
      return menu.has_value();
    }, 20s)) << log();
    // The content still settles after launch (the pairing code arrives and
    // pushes the rows down), so a click found before that can miss: look
    // again and click again until the app is on its way out.
    ASSERT_TRUE(eventually([&] {
      runShell("DISPLAY=" + xvfb.displayName() + " xdotool windowactivate --sync " + menu->id + " 2>/dev/null");
      const auto quit = findAccessible(elements(), "push button", "Quit");
      if (!quit || !quit->showing || !clickAt(xvfb.displayName(), quit->centre())) return false;
      return eventually([&] { return log().find("Terminating") != std::string::npos; }, 2s);
    }, 20s)) << log();
  }
};

TEST_P(CompanionFirstLaunchEndingTest, OnlyTheUserClosingTheWindowRegistersTheLoginItem) {
  WindowManager openbox(xvfb.displayName());
  ASSERT_TRUE(openbox.ready) << openbox.process->log();
  AccessibilityBus accessibility(xvfb.displayName(), bus.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  start();
  ASSERT_TRUE(eventually([&] { return shownWindow().has_value(); }, 20s)) << log();
  ASSERT_TRUE(eventually([&] { return findAccessible(elements(), "push button", "Show pairing code").has_value(); },
                         20s))
      << log();

  switch (GetParam()) {
    case Ending::userCloses: {
      std::string id;
      ASSERT_EQ(runShell("DISPLAY=" + xvfb.displayName() + " xdotool search --onlyvisible --name '^" + kTitle +
                             "$' 2>/dev/null | head -1",
                         &id),
                0);
      id.erase(id.find_last_not_of("\n") + 1);
      ASSERT_TRUE(pressUntil(id, "alt+F4", [&] { return !shownWindow(); })) << log();
      EXPECT_TRUE(eventually([&] { return fs::exists(autostartEntry()); }, 10s)) << log();
      EXPECT_TRUE((*app)->isRunning()) << "closing the window leaves the app running";
      return;
    }
    case Ending::quitInTheMenu: ASSERT_NO_FATAL_FAILURE(quitInTheMenu()); break;
    case Ending::terminated: ASSERT_EQ(::kill((*app)->pid(), SIGTERM), 0); break;
  }
  const std::optional<int> status = (*app)->waitForExit(20s);
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 0) << log();
  EXPECT_NE(log().find("Terminating"), std::string::npos) << log();
  EXPECT_EQ(log().find("Opens at login"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(autostartEntry())) << "quitting is not closing the window";
}

INSTANTIATE_TEST_SUITE_P(Endings, CompanionFirstLaunchEndingTest,
                         ::testing::Values(Ending::userCloses, Ending::quitInTheMenu, Ending::terminated),
                         [](const ::testing::TestParamInfo<Ending>& ending) {
                           switch (ending.param) {
                             case Ending::userCloses: return std::string("UserCloses");
                             case Ending::quitInTheMenu: return std::string("QuitInTheMenu");
                             case Ending::terminated: return std::string("Terminated");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace tandrel::testing
