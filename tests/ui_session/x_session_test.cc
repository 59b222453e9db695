/*
 * Runs the ui-gallery program as a separate process on a private X screen and checks it from
 * outside: by the lines it prints, by the accessible elements found over AT-SPI, and by real
 * clicks at screen positions. The fixture supplies the display and the bus; each test first starts
 * the tray host, accessibility bus or window manager it needs, then the gallery, and waits for
 * "ready" before looking at anything. Clicks are matched to their effect by noting how many lines
 * were printed beforehand. Each test ends by closing the program's input and expecting exit code
 * 0.
 */
#include <sstream>

#include "support/private_dbus.h"
#include "support/xvfb_server.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// The default is "no tray" with an empty rectangle. A program that prints no tray line at all is a
// different result, the empty optional of waitForTray().
struct TrayPlace {
  bool available = false;
  QRect geometry;
};

// ui-gallery's "tray <available> <x> <y> <w> <h>" line.
std::optional<TrayPlace> waitForTray(SessionProgram& program) {
  // With a start position of 0, rfind() can match at the very beginning and nowhere else, so this
  // is a prefix test that does not search the rest of the line.
  const auto line = program->waitFor([](const std::string& text) { return text.rfind("tray ", 0) == 0; }, 15s);
  if (!line) return std::nullopt;
  // Five characters are the length of "tray " with its space. "tray 1 1200 2 24 24" becomes
  // available = 1 and the rectangle at 1200,2 of 24 by 24, whose bottom() is 25.
  std::istringstream fields(line->substr(5));
  // The zeros matter for a short line: once one extraction fails, the later ones leave their
  // variables alone, so the rectangle comes out empty instead of undefined.
  int available = 0, x = 0, y = 0, width = 0, height = 0;
  fields >> available >> x >> y >> width >> height;
  return TrayPlace{available == 1, QRect(x, y, width, height)};
}

// The program's path goes first and the arguments follow in their order, as in an argv.
std::vector<std::string> gallery(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{std::string(TANDREL_UI_GALLERY)};
  for (const auto& argument : arguments) command.push_back(argument);
  return command;
}

// One X session as the menu windows will meet it: a private Xvfb, one
// private session bus carrying AT-SPI, and a tray host.
class XSessionTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the tests can use the display and
  // the bus address without checking them again.
  void SetUp() override {
    TANDREL_REQUIRE_XVFB(xvfb_);
    TANDREL_REQUIRE_TOOL("xdotool");
    TANDREL_REQUIRE_TOOL("dbus-daemon");
    ASSERT_TRUE(bus_.ok());
  }
  const std::string& display() const { return xvfb_.displayName(); }

  // The tray test derives its limits from the width of 1280. Members are destroyed in reverse
  // order and a test's locals go before them, so programs end first, then the bus, and the X
  // server last.
  XvfbServer xvfb_{XvfbServer::Options{1280, 800, 24, {}}};
  PrivateDBus bus_;
};

TEST_F(XSessionTest, XEmbedTrayAndAccessibilityShareOneSessionBus) {
  TANDREL_REQUIRE_TOOL("trayer");
  TANDREL_REQUIRE_PYATSPI();
  // The accessibility bus and the tray host stand before the gallery starts, so that it finds both
  // when it looks for them.
  AccessibilityBus accessibility(display(), bus_.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  // No StatusNotifierWatcher on the bus: Qt falls back to XEmbed.
  XEmbedTrayHost tray(display(), bus_.address());
  ASSERT_TRUE(tray.ready) << tray.process->log();

  // The window is placed at y = 60, below the strip of 30 pixels in which the tray icon is
  // expected, so it does not cover the icon that gets clicked.
  SessionProgram program(display(), bus_.address(),
                                     gallery({"--fixture=notices", "--show", "--position=40,60", "--tray"}));
  ASSERT_TRUE(program->waitForLine("ready", 15s));
  const auto place = waitForTray(program);
  ASSERT_TRUE(place);
  EXPECT_TRUE(place->available);
  // Embedded in trayer's panel along the top edge.
  ASSERT_FALSE(place->geometry.isEmpty());
  // QRect::bottom() is y + height - 1: an icon of 24 pixels at y = 2 ends at 25 and passes.
  EXPECT_LE(place->geometry.bottom(), 30);
  // The icon has to start within the rightmost 160 pixels of the screen, at x = 1120 or beyond.
  EXPECT_GE(place->geometry.left(), 1280 - 160);
  // Counted before the click. Counted afterwards, a quick "activated" might already be included,
  // and the wait would then look past it until it timed out.
  const std::size_t seen = program->lines().size();
  ASSERT_TRUE(clickAt(display(), place->geometry.center()));
  EXPECT_TRUE(program->waitForLine("activated", 10s, seen));

  // The notices by role and accessible name, with their places on screen.
  const auto elements = accessibleElements(bus_.address(), "ui-gallery");
  ASSERT_FALSE(elements.empty()) << "ui-gallery never appeared on the AT-SPI bus";
  const auto title = findAccessible(elements, "label", "Tailscale isn\xE2\x80\x99t connected on this computer");
  ASSERT_TRUE(title);
  EXPECT_TRUE(title->showing);
  // The literal is split after \x91 because a hex escape takes in every hex digit that follows,
  // and the F of "Fi" is one.
  EXPECT_TRUE(findAccessible(elements, "label",
                             "iPads and iPhones on this Wi\xE2\x80\x91" "Fi can\xE2\x80\x99t find this Mac by "
                             "themselves. Allow it in System Settings \xE2\x80\xBA Privacy & Security \xE2\x80\xBA "
                             "Local Network."));
  // Decorative symbols are not announced.
  for (const auto& element : elements) EXPECT_NE(element.role, "invalid") << element.name;
  const auto link = findAccessible(elements, "link", "Get Tailscale for Linux");
  // gtest evaluates what is streamed into an assertion on failure alone, so this list of all roles
  // and names is built just when the link is missing.
  ASSERT_TRUE(link) << [&elements] {
    std::string all;
    for (const auto& element : elements) all += element.role + ": " + element.name + "\n";
    return all;
  }();
  const auto stop = findAccessible(elements, "push button", "Stop");
  ASSERT_TRUE(stop);
  // Checked before the click below, so that a disabled button is reported as such and not just as
  // a missing "button" line.
  EXPECT_TRUE(stop->enabled);

  std::size_t from = program->lines().size();
  ASSERT_TRUE(clickAt(display(), stop->centre()));
  EXPECT_TRUE(program->waitForLine("button", 10s, from));
  // The count is taken afresh, so the wait for the link skips what the click on Stop has printed.
  from = program->lines().size();
  ASSERT_TRUE(clickAt(display(), link->centre()));
  EXPECT_TRUE(program->waitForLine("open https://tailscale.com/download/linux", 10s, from));
  // Closing the input is the request to quit. The exit code then shows that the program ended in
  // order and did not crash on its way out.
  program->closeInput();
  EXPECT_EQ(program->waitForExit(10s), 0) << program.log();
}

TEST_F(XSessionTest, KitRowsReachScreenReadersByRoleAndName) {
  TANDREL_REQUIRE_PYATSPI();
  AccessibilityBus accessibility(display(), bus_.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  SessionProgram program(display(), bus_.address(), gallery({"--fixture=kit", "--show"}));
  ASSERT_TRUE(program->waitForLine("ready", 15s));
  const auto elements = accessibleElements(bus_.address(), "ui-gallery");
  ASSERT_FALSE(elements.empty());
  // Holds the elements by reference and is called from failure messages, so a passing run never
  // builds the text.
  const auto dump = [&elements] {
    std::string all;
    for (const auto& element : elements) all += element.role + ": " + element.name + "\n";
    return all;
  };
  EXPECT_TRUE(findAccessible(elements, "heading", "Finish setup")) << dump();
  EXPECT_TRUE(findAccessible(elements, "push button", "Allow Screen Recording")) << dump();
  EXPECT_TRUE(findAccessible(elements, "push button", "New code")) << dump();
  const auto disabled = findAccessible(elements, "push button", "Check for updates\xE2\x80\xA6");
  // Fatal, because the next line reads through the optional.
  ASSERT_TRUE(disabled) << dump();
  EXPECT_FALSE(disabled->enabled);
  // The switch carries the title; the title itself is not read twice.
  const auto toggle = findAccessible(elements, "check box", "Allow connections");
  EXPECT_TRUE(toggle) << dump();
  EXPECT_FALSE(findAccessible(elements, "label", "Allow connections")) << dump();
  EXPECT_TRUE(findAccessible(elements, "label", "Anna\xE2\x80\x99s iPhone")) << dump();
  for (const auto& element : elements) EXPECT_NE(element.role, "invalid") << element.name;
  program->closeInput();
  EXPECT_EQ(program->waitForExit(10s), 0) << program.log();
}

// What each gallery sheet must read as one element (no readable children)
// and what it must read as a container ("panel") holding other elements.
struct ReadingCase {
  const char* fixture;
  // Each of these names must occur exactly once, as a "label" without children.
  std::vector<std::string> combined;    // label names
  // Each occurrence needs a "panel" somewhere above it, not necessarily as its direct parent.
  std::vector<std::string> insidePanel;  // names held by a panel
};

// One accessibility bus serves all cases, while every case gets its own gallery process. A failed
// ASSERT inside the loop ends the whole test, so the cases after it are not run.
TEST_F(XSessionTest, CombinedRowsAreOneElementAndCardsAreContainers) {
  TANDREL_REQUIRE_PYATSPI();
  AccessibilityBus accessibility(display(), bus_.address());
  ASSERT_TRUE(accessibility.ready) << accessibility.process->log();
  // A name may stand in both lists, as the iPhone's does: it is one element itself and also sits
  // inside a card. An empty list checks nothing for that fixture.
  const std::vector<ReadingCase> cases{
      {"kit", {"Anna\xE2\x80\x99s iPhone", "Granted"}, {"Anna\xE2\x80\x99s iPhone", "Allow Screen Recording"}},
      {"status", {"Ready \xC2\xB7 connected", "Needs attention"}, {}},
      {"notices", {}, {"Tailscale isn\xE2\x80\x99t connected on this computer", "Stop"}},
      {"first-launch-accessibility-pending",
       {"Input needs the XTEST extension, which this X server does not offer."},
       {"Input needs the XTEST extension, which this X server does not offer.", "Step 2 of 3"}},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    SessionProgram program(display(), bus_.address(), gallery({std::string("--fixture=") + c.fixture, "--show"}));
    ASSERT_TRUE(program->waitForLine("ready", 15s));
    const auto elements = accessibleElements(bus_.address(), "ui-gallery");
    ASSERT_FALSE(elements.empty());
    const auto dump = [&elements] {
      std::string all;
      for (const auto& element : elements) {
        // The number is the parent's index in the same list, which lets a reader of the failure
        // follow the tree by hand.
        all += element.role + ": " + element.name + " (in " + std::to_string(element.parent) + ")\n";
      }
      return all;
    };
    // Counts direct children. The index is cast to int because a parent may be negative, which
    // marks an element without one.
    const auto childrenOf = [&elements](std::size_t index) {
      std::size_t count = 0;
      for (const auto& element : elements) count += element.parent == static_cast<int>(index) ? 1 : 0;
      return count;
    };
    for (const std::string& name : c.combined) {
      std::size_t reads = 0;
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (elements[i].name != name) continue;
        ++reads;
        EXPECT_EQ(elements[i].role, "label") << name;
        EXPECT_EQ(childrenOf(i), 0u) << name << " has readable children:\n" << dump();
      }
      // Catches both directions: 0 means the text is not announced under this name, 2 that a row
      // and its inner label both carry it.
      EXPECT_EQ(reads, 1u) << name << " is read " << reads << " times:\n" << dump();
    }
    for (const std::string& name : c.insidePanel) {
      bool found = false;
      for (const auto& element : elements) {
        if (element.name != name) continue;
        found = true;
        int holder = element.parent;
        // Climbs from parent to parent until a panel or the top. With parents 5 to 3 to 1 and
        // element 1 a panel, holder goes 3, then 1, and stops; without any panel it ends negative.
        // It starts at the parent, so a panel does not count as its own holder.
        while (holder >= 0 && elements[static_cast<std::size_t>(holder)].role != "panel") {
          holder = elements[static_cast<std::size_t>(holder)].parent;
        }
        EXPECT_GE(holder, 0) << name << " is in no panel:\n" << dump();
      }
      // Without this a name that matches nothing would pass, since the loop above would have
      // checked nothing.
      EXPECT_TRUE(found) << name << ":\n" << dump();
    }
    program->closeInput();
    // The exit is awaited before the next case starts, so the next lookup of "ui-gallery" does not
    // meet this process.
    EXPECT_EQ(program->waitForExit(10s), 0) << program.log();
  }
}

TEST_F(XSessionTest, StatusNotifierTrayRegistersTheItemAndAClickActivatesIt) {
  TANDREL_REQUIRE_TOOL("status-notifier-watcher");
  TANDREL_REQUIRE_TOOL("gtk-sni-tray-standalone");
  StatusNotifierTrayHost tray(display(), bus_.address());
  // The host may be absent when the start failed early, so its log is read just when there is one.
  ASSERT_TRUE(tray.ready) << tray.watcher->log() << (tray.host ? tray.host->log() : "");
  // At 400,300 the window lies clear of the corner that is clicked below.
  SessionProgram program(display(), bus_.address(),
                                     gallery({"--fixture=status", "--show", "--position=400,300", "--tray"}));
  ASSERT_TRUE(program->waitForLine("ready", 15s));
  const auto place = waitForTray(program);
  ASSERT_TRUE(place);
  EXPECT_TRUE(place->available);
  // The item lives on the bus; Qt knows no rectangle for it.
  EXPECT_TRUE(place->geometry.isEmpty());
  // Polls until the watcher's list holds an entry. An empty array is printed without any "string"
  // line, so grep succeeds once at least one item is registered. The single quotes keep the shell
  // from interpreting characters of the bus address.
  EXPECT_TRUE(waitForShell("dbus-send --bus='" + bus_.address() +
                           "' --print-reply --dest=org.kde.StatusNotifierWatcher /StatusNotifierWatcher "
                           "org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierWatcher "
                           "string:RegisteredStatusNotifierItems | grep -q 'string \"'"));
  // The host's bar runs along the top edge with the first item at its left.
  const std::size_t seen = program->lines().size();
  // A fixed point, because the reported geometry is empty here and gives no position to aim at.
  ASSERT_TRUE(clickAt(display(), QPoint(15, 15)));
  EXPECT_TRUE(program->waitForLine("activated", 10s, seen));
  program->closeInput();
  EXPECT_EQ(program->waitForExit(10s), 0) << program.log();
}

// The counterpart of the two tray tests: neither a watcher nor an XEmbed host is started. The
// gallery must still print its tray line, with a first field other than 1, so a missing line fails
// apart from a wrong answer.
TEST_F(XSessionTest, WithoutATrayHostNoTrayIsAvailable) {
  SessionProgram program(display(), bus_.address(), gallery({"--fixture=status", "--show", "--tray"}));
  ASSERT_TRUE(program->waitForLine("ready", 15s));
  const auto place = waitForTray(program);
  ASSERT_TRUE(place);
  EXPECT_FALSE(place->available);
  program->closeInput();
  EXPECT_EQ(program->waitForExit(10s), 0) << program.log();
}

TEST_F(XSessionTest, WindowManagerManagesTheScreen) {
  TANDREL_REQUIRE_TOOL("openbox");
  TANDREL_REQUIRE_TOOL("xprop");
  WindowManager manager(display());
  ASSERT_TRUE(manager.ready) << manager.process->log();
  // Window management goes through the X server alone, so this program runs without a session bus.
  SessionProgram program(display(), kNoSessionBus, gallery({"--fixture=status", "--show"}));
  ASSERT_TRUE(program->waitForLine("ready", 15s));
  // openbox lists the window it manages on the root window.
  EXPECT_TRUE(waitForShell("DISPLAY=" + display() + " xprop -root _NET_CLIENT_LIST | grep -q 'window id'"));
  program->closeInput();
  EXPECT_EQ(program->waitForExit(10s), 0) << program.log();
}

}  // namespace
}  // namespace tandrel::testing
