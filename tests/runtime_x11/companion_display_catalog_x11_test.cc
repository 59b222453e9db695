// The display catalog over a real X server: the runtime on virtual time
// with the X11 display source of a private Xvfb, monitors made with
// `xrandr --setmonitor` and windows placed with xdotool.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/x11/x11_display_source.h"
#include "runtime/runtime_harness.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionDisplayCatalog;
using protocol::CompanionFocusedWindow;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

// Passes everything to the X11 source and keeps the number of displays
// listed at each change notification, so a test can wait for the one it
// expects. Each change is made with one request, so that number is the one
// the source itself saw.
class WatchedDisplaySource final : public capture::DisplaySource {
 public:
  explicit WatchedDisplaySource(std::unique_ptr<capture::DisplaySource> inner) : inner_(std::move(inner)) {}

  base::Expected<std::vector<capture::CaptureDisplayDescriptor>, std::string> displays() override {
    return inner_->displays();
  }
  std::optional<capture::RootRectangle> rootGeometry(std::uint32_t displayID) override {
    return inner_->rootGeometry(displayID);
  }
  std::optional<capture::RootRectangle> focusedWindowFrame() override { return inner_->focusedWindowFrame(); }
  // An empty handler goes straight through to clear the inner one; wrapped, it would look like a
  // set handler and be called. The wrapper captures `this`, so this object must outlive the inner
  // source's notifications.
  void setChangeHandler(ChangeHandler handler) override {
    if (!handler) {
      inner_->setChangeHandler({});
      return;
    }
    inner_->setChangeHandler([this, handler = std::move(handler)] {
      // Listed before the handler runs but recorded after it: once a waiting test sees the count,
      // the runtime's handler has already returned.
      auto listed = inner_->displays();
      handler();
      // Locked only now, so the handler runs without the mutex held.
      std::lock_guard lock(mutex_);
      // A failed listing adds no count, though the waiters still wake and check again.
      if (listed) announced_.push_back(listed->size());
      changed_.notify_all();
    });
  }

  // Waits (bounded) until a notification saw `count` displays.
  bool waitForAnnouncedCount(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Searches every count kept since the last forgetAnnouncements(), so a notification that came
    // before the wait still satisfies it.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(announced_.begin(), announced_.end(), count) != announced_.end();
    });
  }
  // Call this before the change whose count is awaited, or an older entry with the same number
  // ends the next wait at once.
  void forgetAnnouncements() {
    std::lock_guard lock(mutex_);
    announced_.clear();
  }

 private:
  std::unique_ptr<capture::DisplaySource> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> announced_;
};

// Two clocks meet here: the X server reports changes in real time, while the runtime's clock moves
// only when a test advances it. A test therefore waits on source_ first and advances harness_
// afterwards.
class DisplayCatalogX11Test : public ::testing::Test {
 protected:
  using Device = testing::RuntimeHarness::Device;

  void SetUp() override {
    TANDREL_REQUIRE_XVFB(server_);
    TANDREL_REQUIRE_TOOL("xrandr");
    TANDREL_REQUIRE_TOOL("xdotool");
    auto connection = platform::x11::XcbConnection::open(server_.displayName());
    ASSERT_TRUE(connection) << connection.error();
    connection_ = connection.value();
    auto x11 = platform::x11::makeX11DisplaySource(connection_);
    ASSERT_NE(x11, nullptr);
    // Shared with the runtime through the dependencies below, so the tests wait on the very object
    // that notifies it.
    source_ = std::make_shared<WatchedDisplaySource>(std::move(x11));
    harness_ = std::make_unique<testing::RuntimeHarness>(
        [source = source_](runtime::CompanionServerRuntime::Dependencies& dependencies, base::ManualScheduler&) {
          dependencies.displaySource = source;
        });
    harness_->capture->listDisplaysOf(source_);
    keys_ = harness_->addPairedDevice();
  }
  void TearDown() override {
    harness_.reset();  // before the source and the server
  }

  // The assertion returns from this helper alone; a test goes on after a failed command, with the
  // failure recorded.
  void shell(const std::string& command) { ASSERT_EQ(server_.run(command), 0) << command; }
  // "left" on the output, "right" primary without one.
  void makeTwoMonitors() {
    // Each side is given as pixels/millimetres, followed by the offset: 960/254x1080/286+960+0 is
    // 960 by 1080 pixels at root x 960. The asterisk marks the primary monitor.
    shell("xrandr --setmonitor left 960/254x1080/286+0+0 screen --setmonitor '*right' 960/254x1080/286+960+0 none");
  }

  Device session() {
    auto device = harness_->connect();
    harness_->startSession(device, keys_, CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
    return device;
  }
  // Picks the display catalogs out of the new messages and drops the other kinds. The tests count
  // on newSecure() giving a message once, so a second call shows only what came since.
  std::vector<CompanionDisplayCatalog> catalogs(Device& device) {
    std::vector<CompanionDisplayCatalog> result;
    for (const auto& message : harness_->newSecure(device)) {
      if (const auto* payload = message.payloadOf<Kind::displayCatalog>()) result.push_back(*payload);
    }
    return result;
  }
  std::optional<CompanionDisplayCatalog> request(Device& device, bool focusedWindowOnly) {
    harness_->sendSecure(device, CompanionSecureMessage::make<Kind::displayCatalogRequest>(
                                     {CompanionRequestID::random(), focusedWindowOnly}));
    auto answers = catalogs(device);
    // A catalog pushed earlier and not yet read would be counted as well and turn the answer into
    // none, so read off pending messages before asking.
    if (answers.size() != 1) return std::nullopt;
    return answers[0];
  }
  // A mapped window placed and focused with xdotool.
  void placeFocusedWindow(int x, int y, int width, int height) {
    xcb_connection_t* c = connection_->get();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection_->root(), 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, connection_->screen()->root_visual, 0, nullptr);
    xcb_map_window(c, window);
    // Waiting for any reply sends the buffered requests and, as the server handles one
    // connection's requests in order, proves that the window exists. xdotool uses a connection of
    // its own and could otherwise name a window the server does not know yet.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const std::string id = std::to_string(window);
    // With --sync each step waits for its effect, so the window has its size, place and focus when
    // the command returns.
    shell("xdotool windowsize --sync " + id + " " + std::to_string(width) + " " + std::to_string(height) +
          " windowmove --sync " + id + " " + std::to_string(x) + " " + std::to_string(y) + " windowfocus --sync " + id);
  }

  // Members are destroyed in reverse, so the server goes after the connection and the source that
  // use it.
  testing::XvfbServer server_;
  std::shared_ptr<platform::x11::XcbConnection> connection_;
  std::shared_ptr<WatchedDisplaySource> source_;
  std::unique_ptr<testing::RuntimeHarness> harness_;
  testing::PairedDeviceKeys keys_;
};

// Catalog origins are relative to the primary monitor: its root x of 960 becomes 0, and the left
// one's 0 becomes 0 - 960 = -960.
TEST_F(DisplayCatalogX11Test, TwoMonitorsWithThePrimaryFirstAtTheOrigin) {
  makeTwoMonitors();
  auto device = session();
  auto catalog = request(device, false);
  ASSERT_TRUE(catalog);
  ASSERT_EQ(catalog->displays.size(), 2u);
  EXPECT_EQ(catalog->displays[0].name, "right");
  EXPECT_TRUE(catalog->displays[0].isMain);
  EXPECT_EQ(catalog->displays[0].originX, 0);
  EXPECT_EQ(catalog->displays[0].originY, 0);
  EXPECT_EQ(catalog->displays[0].width, 960);
  EXPECT_EQ(catalog->displays[0].height, 1080);
  EXPECT_EQ(catalog->displays[1].name, "screen");
  EXPECT_FALSE(catalog->displays[1].isMain);
  EXPECT_EQ(catalog->displays[1].originX, -960);
}

// The expected delay is one second: no catalog after 999 ms, exactly one a millisecond later.
TEST_F(DisplayCatalogX11Test, AddingAndRemovingMonitorsPushesOneDebouncedCatalogEach) {
  using namespace std::chrono_literals;
  auto device = session();
  // One request, so the source sees the change in one step.
  shell("xrandr --setmonitor right 960/254x1080/286+960+0 none");
  // "right" is made without an output, so the output's own monitor stays beside it and the count
  // is 2.
  ASSERT_TRUE(source_->waitForAnnouncedCount(2));
  // Runs what the notification queued before the clock moves, so that the 999 ms below count from
  // the change.
  harness_->run();
  harness_->advance(999ms);
  EXPECT_TRUE(catalogs(device).empty());
  harness_->advance(1ms);
  auto pushed = catalogs(device);
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_EQ(pushed[0].displays.size(), 2u);
  EXPECT_EQ(pushed[0].selectedDisplayID, pushed[0].displays[0].id) << "the main display";

  source_->forgetAnnouncements();
  shell("xrandr --delmonitor right");
  ASSERT_TRUE(source_->waitForAnnouncedCount(1));
  harness_->run();
  harness_->advance(1s);
  pushed = catalogs(device);
  ASSERT_EQ(pushed.size(), 1u);
  ASSERT_EQ(pushed[0].displays.size(), 1u);
  EXPECT_EQ(pushed[0].displays[0].name, "screen");
  EXPECT_TRUE(pushed[0].displays[0].isMain);
  EXPECT_EQ(pushed[0].displays[0].width, 1920);
  // Shows that the single removal is not followed by a late second catalog.
  harness_->advance(5s);
  EXPECT_TRUE(catalogs(device).empty());
}

TEST_F(DisplayCatalogX11Test, AWindowPlacedWithXdotoolGivesFractionsOfTheSessionsDisplay) {
  makeTwoMonitors();
  auto device = session();
  // As fractions of the 960 by 1080 primary: (1200 - 960) / 960 = 0.25, 270 / 1080 = 0.25, 480 /
  // 960 = 0.5 and 540 / 1080 = 0.5.
  placeFocusedWindow(1200, 270, 480, 540);  // on the primary, root x 960...1920
  auto catalog = request(device, true);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->focusedWindow, (CompanionFocusedWindow{0.25, 0.25, 0.5, 0.5}));

  auto full = request(device, false);
  ASSERT_TRUE(full);
  // The primary is listed first, so index 1 is the left monitor.
  const std::uint32_t left = full->displays.at(1).id;
  harness_->sendSecure(device, CompanionSecureMessage::make<Kind::selectDisplay>({CompanionRequestID::random(), left}));
  // Reads off whatever the selection brought, since request() accepts only a single waiting
  // catalog.
  harness_->newSecure(device);
  catalog = request(device, true);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->selectedDisplayID, left);
  EXPECT_EQ(catalog->focusedWindow, std::nullopt) << "the window is on the other monitor";

  placeFocusedWindow(720, 540, 480, 270);  // across the boundary at x 960
  catalog = request(device, true);
  ASSERT_TRUE(catalog);
  // Only the part on the selected left monitor counts: root x 720 to 960 is 240 of the window's
  // 480 pixels, giving 720 / 960 = 0.75 and a width of 240 / 960 = 0.25.
  EXPECT_EQ(catalog->focusedWindow, (CompanionFocusedWindow{0.75, 0.5, 0.25, 0.25}));
}

}  // namespace
}  // namespace tandrel::runtime
