/*
 * Runs the display source against a private Xvfb server. xrandr and xdotool change monitors,
 * windows and focus as separate clients, while the fixture's own connection, shared with the
 * source, creates windows and writes the root property. The tests then read the source back or
 * wait for its change handler. Display origins count from the primary monitor, whereas
 * rootGeometry() and focusedWindowFrame() use root window coordinates.
 */
#include "platform/x11/x11_display_source.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/polling.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::x11 {
namespace {

using capture::RootRectangle;
using namespace std::chrono_literals;

class X11DisplaySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_XVFB(server_);
    TANDREL_REQUIRE_TOOL("xrandr");
    auto connection = XcbConnection::open(server_.displayName());
    ASSERT_TRUE(connection) << connection.error();
    connection_ = connection.value();
    source_ = makeX11DisplaySource(connection_);
    ASSERT_NE(source_, nullptr);
  }

  // A failed assertion here leaves only this helper: the test is marked as failed but runs on.
  void shell(const std::string& command) { ASSERT_EQ(server_.run(command), 0) << command; }

  // Two monitors side by side on the one output; the right one is primary.
  void makeTwoMonitors() {
    // Each size is pixels/millimetres, followed by the position. The star marks the primary
    // monitor and is quoted against the shell; "none" gives the monitor no output.
    shell("xrandr --setmonitor left 960/254x1080/286+0+0 screen");
    shell("xrandr --setmonitor '*right' 960/254x1080/286+960+0 none");
  }

  std::uint32_t outputID(const std::string& name) {
    std::string output;
    // awk finds the line that starts with the output's name and prints the second word of the next
    // line, the identifier. Base 0 below lets stoul accept its 0x prefix.
    EXPECT_EQ(server_.run("xrandr --verbose | awk '/^" + name + " /{getline; print $2; exit}'", &output), 0);
    return static_cast<std::uint32_t>(std::stoul(output, nullptr, 0));
  }

  // A mapped top-level window of the test's own connection.
  xcb_window_t createWindow() {
    xcb_connection_t* c = connection_->get();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection_->root(), 0, 0, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_->screen()->root_visual, 0, nullptr);
    xcb_map_window(c, window);
    // The window must exist on the server before xdotool, a client with its own connection, is
    // told to use it.
    xcb_aux_sync(c);
    return window;
  }

  // What an EWMH window manager writes on the root window.
  void setActiveWindow(xcb_window_t window) {
    xcb_connection_t* c = connection_->get();
    const char name[] = "_NET_ACTIVE_WINDOW";
    // The 0 asks the server to create the atom if it is not there yet. The length leaves out the
    // terminating zero.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, connection_->root(), atom->atom, XCB_ATOM_WINDOW, 32, 1, &window);
    std::free(atom);
    xcb_aux_sync(c);
  }

  // Asking for a reply flushes the queued requests, and the server answers only after it has
  // handled them. The reply itself is of no interest.
  static void xcb_aux_sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

  // Members are destroyed from the bottom up: the source goes first, then the fixture's hold on
  // the connection, and the server last.
  testing::XvfbServer server_;
  std::shared_ptr<XcbConnection> connection_;
  std::unique_ptr<capture::DisplaySource> source_;
};

TEST_F(X11DisplaySourceTest, ListsTheOneOutputOfAPlainServer) {
  auto displays = source_->displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 1u);
  const auto& only = displays->front();
  EXPECT_EQ(only.id, outputID("screen"));
  EXPECT_EQ(only.name, "screen");
  EXPECT_EQ(only.width, 1920);
  EXPECT_EQ(only.height, 1080);
  EXPECT_TRUE(only.isMain);
  EXPECT_EQ(only.originX, 0);
  EXPECT_EQ(only.originY, 0);
}

TEST_F(X11DisplaySourceTest, PutsThePrimaryMonitorFirstAtTheOrigin) {
  makeTwoMonitors();
  auto displays = source_->displays();
  ASSERT_TRUE(displays) << displays.error();
  ASSERT_EQ(displays->size(), 2u);

  const auto& primary = (*displays)[0];
  EXPECT_EQ(primary.name, "right");
  EXPECT_TRUE(primary.isMain);
  EXPECT_EQ(primary.originX, 0);
  EXPECT_EQ(primary.originY, 0);
  EXPECT_EQ(primary.width, 960);
  // X resource ids leave the top three bits clear, so an id with the highest bit set cannot equal
  // an output's id.
  EXPECT_NE(primary.id & 0x80000000u, 0u) << "a monitor without an output gets an id apart from output ids";

  const auto& left = (*displays)[1];
  EXPECT_EQ(left.id, outputID("screen"));
  // A monitor with an output is listed under the output's name, not as "left"; the one without an
  // output keeps its monitor name, "right".
  EXPECT_EQ(left.name, "screen");
  EXPECT_FALSE(left.isMain);
  // The primary monitor starts at 960 on the root window and is moved to 0, so the left one lands
  // at 0 - 960 = -960.
  EXPECT_EQ(left.originX, -960);
  EXPECT_EQ(left.originY, 0);

  EXPECT_EQ(source_->rootGeometry(primary.id), (RootRectangle{960, 0, 960, 1080}));
  EXPECT_EQ(source_->rootGeometry(left.id), (RootRectangle{0, 0, 960, 1080}));
  EXPECT_EQ(source_->rootGeometry(12345), std::nullopt);

  auto again = source_->displays();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *displays) << "ids and order are stable between reads";
}

TEST_F(X11DisplaySourceTest, ReportsMonitorsAddedAndRemoved) {
  // Bounded for a loaded machine; a change may be announced in several steps.
  testing::NotificationCount changes;
  source_->setChangeHandler([&changes] { changes.add(); });
  // Makes a condition that reads the displays afresh on each call; a failed read counts as not
  // there yet.
  const auto listed = [this](std::size_t count) {
    return [this, count] {
      auto displays = source_->displays();
      return displays && displays->size() == count;
    };
  };
  makeTwoMonitors();
  ASSERT_TRUE(changes.waitBeyond(0, 20s, listed(2)));
  // Taken before the removal, so the next wait needs an announcement newer than those of the
  // adding.
  const int afterAdding = changes.count();
  shell("xrandr --delmonitor right");
  ASSERT_TRUE(changes.waitBeyond(afterAdding, 20s, listed(1)));
  auto displays = source_->displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 1u);
  // The monitor left over was not set as primary, yet some display has to be the main one.
  EXPECT_TRUE(displays->front().isMain);
  EXPECT_EQ(displays->front().originX, 0);

  // The handler refers to a local counter, and the source outlives this test body, so it is taken
  // out before the counter goes.
  source_->setChangeHandler({});
  shell("xrandr --delmonitor left");  // no handler: nothing to call
}

// Input reads the source at every pointer event, so a reader often sees a
// new monitor before the watcher's next comparison: still announced.
TEST_F(X11DisplaySourceTest, AMonitorAReaderSawFirstIsStillAnnounced) {
  testing::NotificationCount changes;
  source_->setChangeHandler([&changes] { changes.add(); });
  shell("xrandr --setmonitor right 960/254x1080/286+960+0 none");
  // Read at once, without waiting for a change. The new monitor has no output, so the server's own
  // monitor stays listed beside it.
  auto displays = source_->displays();
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->size(), 2u);
  EXPECT_TRUE(changes.waitBeyond(0, 20s));
  source_->setChangeHandler({});
}

TEST_F(X11DisplaySourceTest, FindsTheFocusedWindowPlacedWithXdotool) {
  TANDREL_REQUIRE_TOOL("xdotool");
  EXPECT_EQ(source_->focusedWindowFrame(), std::nullopt) << "nothing has the focus yet";

  const xcb_window_t window = createWindow();
  // With --sync, xdotool waits for each step to take effect, so the frame can be read right after
  // it.
  shell("xdotool windowsize --sync " + std::to_string(window) + " 300 200 windowmove --sync " +
        std::to_string(window) + " 1000 100 windowfocus --sync " + std::to_string(window));
  EXPECT_EQ(source_->focusedWindowFrame(), (RootRectangle{1000, 100, 300, 200}));

  // A child of the window has the focus: the frame is still the top level's.
  xcb_connection_t* c = connection_->get();
  // The child's own frame would be 50x50 at (1010, 110), so returning the focused window as it is
  // would fail below.
  const xcb_window_t child = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, child, window, 10, 10, 50, 50, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    connection_->screen()->root_visual, 0, nullptr);
  xcb_map_window(c, child);
  xcb_aux_sync(c);
  shell("xdotool windowfocus --sync " + std::to_string(child));
  EXPECT_EQ(source_->focusedWindowFrame(), (RootRectangle{1000, 100, 300, 200}));
}

TEST_F(X11DisplaySourceTest, PrefersTheWindowManagersActiveWindow) {
  TANDREL_REQUIRE_TOOL("xdotool");
  // Both windows start as 100x100 at the origin; only the active one is moved, so the position
  // tells which was reported.
  const xcb_window_t focused = createWindow();
  const xcb_window_t active = createWindow();
  shell("xdotool windowmove --sync " + std::to_string(active) + " 40 60 windowfocus --sync " +
        std::to_string(focused));
  setActiveWindow(active);
  EXPECT_EQ(source_->focusedWindowFrame(), (RootRectangle{40, 60, 100, 100}));

  // The property stays on the root window with no window as its value, which must count the same
  // as having no active window.
  setActiveWindow(XCB_NONE);
  EXPECT_EQ(source_->focusedWindowFrame(), (RootRectangle{0, 0, 100, 100})) << "no active window: the input focus";
}

}  // namespace
}  // namespace tandrel::platform::x11
