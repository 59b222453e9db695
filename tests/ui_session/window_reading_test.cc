// What a screen reader meets in each window, read over AT-SPI from the
// gallery's fixtures: every element in reading order with its role, name
// and description, and the Tab order read from the focused state.
#include <optional>
#include <thread>

#include "support/private_dbus.h"
#include "support/xvfb_server.h"
#include "ui_rig/accessible_elements.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/session_helpers.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

// One element as it is read. A row's value ("Enabled", a fingerprint) is its
// description; a control that offers a number (a stepper) has `value`.
struct Reading {
  // Role, name and description are compared as exact strings, ellipses and typographic apostrophes
  // included.
  std::string role;
  std::string name;
  std::string description;
  // Empty for a control without a number, which is not the same as 0.
  std::optional<double> value;
  // Comparing whole vectors of readings rests on this: one changed field in one element fails the
  // case.
  bool operator==(const Reading&) const = default;
};

// GoogleTest prints readings with this when a comparison fails. Empty parts are left out, so the
// frame rate stepper prints as spin button: "60 fps" value 60.
std::ostream& operator<<(std::ostream& out, const Reading& reading) {
  out << reading.role << ": \"" << reading.name << "\"";
  if (!reading.description.empty()) out << " [" << reading.description << "]";
  if (reading.value) out << " value " << *reading.value;
  return out;
}

// A focus stop: role and name.
struct Stop {
  std::string role;
  std::string name;
  // Only role and name count, so two stops that share both cannot be told apart in a Tab order.
  bool operator==(const Stop&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stop& stop) {
  return out << stop.role << ": \"" << stop.name << "\"";
}

struct WindowCase {
  std::string fixture;
  std::vector<Reading> reading;  // every shown element but unnamed containers and the window itself
  // Empty when Tab must reach nothing, as for pairing-qr.
  std::vector<Stop> tabOrder;    // one cycle, from its first stop
};

// Keeps GoogleTest's printout of the parameter to the fixture name; the expected readings would
// bury it.
void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.fixture; }

// Both conditions must hold: the settings sections are panels too, but named ("Startup",
// "Updates"), so they stay in the reading.
bool unnamedContainer(const AccessibleElement& element) {
  static const std::vector<std::string> containers{"filler", "panel", "layered pane", "scroll pane", "viewport"};
  return element.name.empty() && std::find(containers.begin(), containers.end(), element.role) != containers.end();
}

// Turns the elements into the table's form and keeps the order they came in. Elements that exist
// but are not showing are dropped, so a page that is hidden does not count as read.
std::vector<Reading> readingOf(const std::vector<AccessibleElement>& elements) {
  std::vector<Reading> out;
  for (const auto& element : elements) {
    // A negative parent marks an element without one, which is how the window itself is left out.
    if (element.parent < 0 || unnamedContainer(element) || !element.showing) continue;
    out.push_back({element.role, element.name, element.description, element.value});
  }
  return out;
}

// The gallery's sheet, focused by the window manager as a user's click would.
class WindowReadingTest : public ::testing::TestWithParam<WindowCase> {
 protected:
  // The required tools are checked before any helper starts. The session bus has to work before
  // the accessibility bus can claim its name there. A failed ASSERT here keeps the test body from
  // running, so the tests can rely on both helpers being ready.
  void SetUp() override {
    TANDREL_REQUIRE_XVFB(xvfb_);
    TANDREL_REQUIRE_TOOL("xdotool");
    TANDREL_REQUIRE_TOOL("dbus-daemon");
    TANDREL_REQUIRE_TOOL("openbox");
    TANDREL_REQUIRE_PYATSPI();
    ASSERT_TRUE(bus_.ok());
    accessibility_ = std::make_unique<AccessibilityBus>(display(), bus_.address());
    ASSERT_TRUE(accessibility_->ready) << accessibility_->process->log();
    manager_ = std::make_unique<WindowManager>(display());
    // open() activates the gallery's window through the window manager, so it has to manage the
    // screen by now.
    ASSERT_TRUE(manager_->ready) << manager_->process->log();
  }
  const std::string& display() const { return xvfb_.displayName(); }

  // Starts the gallery on one fixture and returns once its window is active, or null when the
  // program does not report ready within 15 seconds or the window cannot be activated. The caller
  // owns the program and must keep it alive for as long as it reads elements or sends keys.
  std::unique_ptr<SessionProgram> open(const std::string& fixture) {
    auto program = std::make_unique<SessionProgram>(
        display(), bus_.address(),
        std::vector<std::string>{TANDREL_UI_GALLERY, "--fixture=" + fixture, "--show", "--position=40,40"});
    // (*program)-> reaches the ChildProcess through SessionProgram's operator->, whereas
    // program->log() calls SessionProgram itself.
    if (!(*program)->waitForLine("ready", 15s)) return nullptr;
    // The first --sync waits for a window with that title to exist, the second until it is active.
    // Without the keyboard focus, the Tab presses that follow would not reach it.
    if (!xdotool(display(), "search --sync --name 'ui-gallery " + fixture + "' windowactivate --sync")) return nullptr;
    return program;
  }

  // Each call reads the tree anew and returns a snapshot, so a loop that waits for a change has to
  // call it again.
  std::vector<AccessibleElement> elements() { return accessibleElements(bus_.address(), "ui-gallery"); }

  // Presses Tab until the focus comes back to where the first press put
  // it; each stop as the focused element reports it.
  std::vector<AccessibleElement> tabCycle() {
    // With the three stops of first-launch-both-required, presses 1 to 3 each add one, and press 4
    // finds the first again and returns.
    std::vector<AccessibleElement> stops;
    // The bound ends a walk that never comes back to its first stop; the surplus stops then fail
    // against the table.
    for (int press = 0; press < 20; ++press) {
      // On the first press there is nothing to compare with, so the first focus reported is taken.
      const std::optional<AccessibleElement> before = stops.empty() ? std::nullopt : std::optional(stops.back());
      if (!xdotool(display(), "key Tab")) return stops;
      std::optional<AccessibleElement> now;
      // The focus moves at once; its report reaches the bus a moment later.
      for (int read = 0; read < 20; ++read) {
        // At most 20 reads with 100 ms after each, about two seconds plus the time of the reads
        // themselves.
        now = focusedAccessible(elements());
        // A change of place or of name counts as a move, since two controls may share a name but
        // not a place.
        if (now && (!before || now->extents != before->extents || now->name != before->name)) break;
        std::this_thread::sleep_for(100ms);
      }
      // No focused element after all the reads: a window without stops, such as pairing-qr, gives
      // an empty cycle here.
      if (!now) return stops;
      // A window with a single stop ends here too: in settings-permissions the focus stays on the
      // tab bar, the reads run out, and the unchanged element equals the first stop.
      if (!stops.empty() && now->extents == stops.front().extents && now->name == stops.front().name) return stops;
      stops.push_back(*now);
    }
    return stops;
  }

  // Members are destroyed in reverse order, so the window manager and the accessibility bus go
  // before the session bus and the X server they connect to. A new helper belongs below whatever
  // it connects to.
  XvfbServer xvfb_{XvfbServer::Options{1280, 800, 24, {}}};
  PrivateDBus bus_;
  std::unique_ptr<AccessibilityBus> accessibility_;
  std::unique_ptr<WindowManager> manager_;
};

// Checks a fixture in two passes: the elements as they stand on opening, then the focus as Tab
// moves it. The reading is taken before any key is pressed, so moving the focus cannot alter it,
// and the same snapshot is printed when either comparison fails.
TEST_P(WindowReadingTest, ReadsAsDrawnAndTabVisitsOnlyWhatIsDrawn) {
  const WindowCase& c = GetParam();
  auto program = open(c.fixture);
  ASSERT_TRUE(program) << "the gallery's " << c.fixture << " never showed";
  const auto shown = elements();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(readingOf(shown), c.reading) << describeAccessible(shown);
  for (const auto& element : shown) {
    // Buttons that are not showing are passed over; only those a reader meets are held to this.
    if (element.role != "push button" || !element.showing) continue;
    // Named by what it does: words, not a sign.
    EXPECT_TRUE(std::any_of(element.name.begin(), element.name.end(), [](char ch) { return std::isalpha(ch); }))
        << "a button named \"" << element.name << "\"";
  }

  // tabCycle returns whole elements, because role and name alone could not tell whether a stop is
  // drawn.
  const auto stops = tabCycle();
  std::vector<Stop> order;
  for (const auto& stop : stops) {
    order.push_back({stop.role, stop.name});
    // EXPECT rather than ASSERT, so each bad stop is named and the order is still compared
    // afterwards.
    EXPECT_TRUE(stop.showing && !stop.extents.isEmpty()) << stop.role << " \"" << stop.name << "\" is not drawn";
    EXPECT_FALSE(unnamedContainer(stop)) << "an unnamed " << stop.role << " takes the focus";
  }
  // The cycle may start anywhere: turn it to start where the table does.
  if (!c.tabOrder.empty()) {
    // When Tab gave {B, C, A} and the table starts with A, the rotation makes it {A, B, C}. If the
    // table's first stop was never reached, the order stays as found and the comparison below
    // shows it. The check for an empty table above is needed because front() has no meaning there.
    const auto first = std::find(order.begin(), order.end(), c.tabOrder.front());
    if (first != order.end()) std::rotate(order.begin(), first, order.end());
  }
  EXPECT_EQ(order, c.tabOrder) << describeAccessible(shown);
  (*program)->closeInput();
  // A crash on the way out fails here, and in a build with LeakSanitizer so does a leak that the
  // suppressions do not cover.
  EXPECT_EQ((*program)->waitForExit(10s), 0) << program->log();
}

// This text and the next stand in both first-launch cases, so a change of wording in the window is
// made once here.
const char* const kPairLocked = "Pairing starts here once both permissions are allowed.";
const char* const kReachable = "Your iPad or iPhone can only reach this computer while the Companion is running. "
                               "This computer then shows up in Tandrel by itself.";
// The tab bar takes the focus as its current tab.
Stop tabsOn(const char* tab) { return {"page tab", tab}; }

// Six elements: the list, which is read with the current tab's name, and the five tabs, whose
// names do not depend on it.
std::vector<Reading> tabBar(const char* current) {
  return {{"page tab list", current, "", {}}, {"page tab", "General", "", {}},    {"page tab", "Network", "", {}},
          {"page tab", "Permissions", "", {}}, {"page tab", "Video", "", {}},     {"page tab", "Security", "", {}}};
}

// The bar is appended, not put in front: it is read after the page's own rows, although the
// expected Tab orders begin with it.
std::vector<Reading> withTabBar(std::vector<Reading> rows, const char* current) {
  for (auto& row : tabBar(current)) rows.push_back(row);
  return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Windows, WindowReadingTest,
    ::testing::Values(
        WindowCase{"first-launch-both-required",
                   {{"label", "Set up this computer", "", {}},
                    {"label", "Three steps, about a minute.", "", {}},
                    {"label", "Step 1 of 3", "Current", {}},
                    {"label", "Allow Screen Recording", "", {}},
                    {"label", "So your iPad or iPhone can see this computer\u2019s screen.", "", {}},
                    {"push button", "Allow Screen Recording", "", {}},
                    {"label", "Step 2 of 3", "Not started", {}},
                    {"label", "Allow Accessibility", "", {}},
                    {"label", "So you can click and type on this computer from your device.", "", {}},
                    {"push button", "Allow Accessibility", "", {}},
                    {"label", "Step 3 of 3", "Not started", {}},
                    {"label", "Pair your iPad or iPhone", "", {}},
                    {"label", kPairLocked, "", {}},
                    {"check box", "Open Tandrel Companion at login", "", {}},
                    {"label", kReachable, "", {}}},
                   {{"push button", "Allow Screen Recording"},
                    {"push button", "Allow Accessibility"},
                    {"check box", "Open Tandrel Companion at login"}}},
        WindowCase{"first-launch-accessibility-pending",
                   {{"label", "Set up this computer", "", {}},
                    {"label", "Two steps left.", "", {}},
                    {"label", "Step 1 of 3", "Done", {}},
                    {"label", "Screen Recording", "", {}},
                    {"label", "Granted", "", {}},
                    {"label", "Step 2 of 3", "Current", {}},
                    {"label", "Allow Accessibility", "", {}},
                    {"label", "So you can click and type on this computer from your device.", "", {}},
                    {"push button", "Allow Accessibility", "", {}},
                    {"label", "Input needs the XTEST extension, which this X server does not offer.", "", {}},
                    {"label", "Step 3 of 3", "Not started", {}},
                    {"label", "Pair your iPad or iPhone", "", {}},
                    {"label", kPairLocked, "", {}},
                    {"check box", "Open Tandrel Companion at login", "", {}},
                    {"label", kReachable, "", {}}},
                   {{"push button", "Allow Accessibility"}, {"check box", "Open Tandrel Companion at login"}}},
        WindowCase{"settings-general",
                   withTabBar({{"panel", "Startup", "", {}},
                               {"check box", "Open Tandrel Companion at login", "", {}},
                               {"label", "Status", "Enabled", {}},
                               {"label", "Only if you turn this on: the Companion never adds itself.", "", {}},
                               {"panel", "Updates", "", {}},
                               {"label", "Updates", "Unavailable", {}},
                               {"check box", "Check automatically", "", {}},
                               {"push button", "Check now\u2026", "", {}},
                               {"label", "Updates come with the package or build that installed this copy.", "", {}},
                               {"panel", "About", "", {}},
                               {"push button", "Third-party licenses\u2026", "", {}}},
                              "General"),
                   {tabsOn("General"), {"check box", "Open Tandrel Companion at login"},
                    {"push button", "Third-party licenses\u2026"}}},
        WindowCase{"settings-network",
                   withTabBar({{"panel", "Connection", "", {}},
                               {"check box", "Allow connections", "", {}},
                               {"label", "Name shown in Tandrel", "", {}},
                               {"text", "Name shown in Tandrel", "", {}},
                               {"label", "Port", "", {}},
                               {"text", "Port", "", {}},
                               {"label",
                                "Reachable at 100.101.102.103, fd7a:115c:a1e0:ab12:4843:cd96:6258:b240 \u00b7 "
                                "Tailscale only",
                                "",
                                {}},
                               {"push button", "Apply", "", {}},
                               {"panel", "Who can connect", "", {}},
                               {"label", "IPv4", "100.64.0.0/10", {}},
                               {"label", "IPv6", "fd7a:115c:a1e0::/48", {}},
                               {"label", "Refused connections", "0", {}},
                               {"label", "Only devices signed in to your Tailscale network. Everything else is refused.",
                                "",
                                {}}},
                              "Network"),
                   {tabsOn("Network"),
                    {"check box", "Allow connections"},
                    {"text", "Name shown in Tandrel"},
                    {"text", "Port"},
                    {"push button", "Apply"}}},
        WindowCase{"settings-permissions",
                   withTabBar({{"panel", "Needed by Tandrel", "", {}},
                               {"panel", "Screen Recording", "", {}},
                               {"label", "Granted", "", {}},
                               {"panel", "Accessibility", "", {}},
                               {"label", "Granted", "", {}},
                               {"label",
                                "Screen Recording lets your devices see this computer. Accessibility lets them click "
                                "and type.",
                                "",
                                {}}},
                              "Permissions"),
                   {tabsOn("Permissions")}},
        WindowCase{"settings-video",
                   withTabBar({{"panel", "Streaming quality", "", {}},
                               {"spin button", "60 fps", "", 60},
                               {"spin button", "16 Mbit/s", "", 16},
                               {"push button", "Save", "", {}},
                               {"panel", "Test on this computer", "", {}},
                               {"label", "Status", "Stopped", {}},
                               {"label",
                                "Streaming to your devices starts on its own. This only checks that this computer can "
                                "stream.",
                                "",
                                {}},
                               {"push button", "Run a streaming test", "", {}},
                               {"panel", "Without the Companion", "", {}},
                               {"label",
                                "A VNC server on this computer, where one runs, keeps working without the Companion.",
                                "",
                                {}}},
                              "Video"),
                   {tabsOn("Video"),
                    {"spin button", "60 fps"},
                    {"spin button", "16 Mbit/s"},
                    {"push button", "Save"},
                    {"push button", "Run a streaming test"}}},
        WindowCase{"settings-security",
                   withTabBar({{"panel", "This computer", "", {}},
                               {"label", "Fingerprint", "16:63:94:57:14:AC:14:C3:D8:1C", {}},
                               {"label", "This computer\u2019s private key stays in its keyring.", "", {}},
                               {"panel", "Paired devices", "", {}},
                               {"label", "Anna\u2019s iPad Pro", "", {}},
                               {"label", "22:A4:80:51:59:4C:19:49:DE:ED", "", {}},
                               {"push button", "Forget Anna\u2019s iPad Pro", "", {}},
                               {"label", "Studio iPhone", "", {}},
                               {"label", "16:B7:2C:FA:B7:DB:CA:73:CB:34", "", {}},
                               {"push button", "Forget Studio iPhone", "", {}}},
                              "Security"),
                   // The fingerprint is selected by the pointer: no Tab stop.
                   {tabsOn("Security"),
                    {"push button", "Forget Anna\u2019s iPad Pro"},
                    {"push button", "Forget Studio iPhone"}}},
        WindowCase{"licenses",
                   {{"label", "Third-party licenses", "", {}},
                    {"push button", "Done", "", {}},
                    {"list", "Third-party licenses", "", {}},
                    {"list item", "Attributions", "", {}},
                    {"list item", "nlohmann-json \u2014 MIT", "", {}},
                    {"list item", "OpenSSL", "", {}},
                    {"list item", "Apache License 2.0", "", {}},
                    {"list item", "Asio \u2014 NOTICE", "", {}},
                    {"list item", "GNU Libgcrypt \u2014 NOTICE", "", {}},
                    {"list item", "libcurl and pugixml", "", {}}},
                   {{"push button", "Done"}, {"list item", "Attributions"}}},
        // The tray window as it opens at launch when no tray host runs.
        WindowCase{"menu-code",
                   {{"label", "Tandrel Companion", "", {}},
                    {"label", "Ready \u00b7 waiting for your device", "", {}},
                    {"heading", "Devices", "", {}},
                    {"label", "Anna\u2019s iPad", "", {}},
                    {"label", "Studio iPhone", "", {}},
                    {"label", "iPad Pro", "", {}},
                    {"label", "Enter this code in Tandrel", "", {}},
                    {"label", "4 8 2 9 1 3", "", {}},
                    {"label", "Expires in 4:59 \u00b7 works once", "", {}},
                    {"push button", "New code", "", {}},
                    {"heading", "This computer", "", {}},
                    {"check box", "Allow connections", "", {}},
                    {"check box", "Open at login", "", {}},
                    {"push button", "Check for updates\u2026", "", {}},
                    {"push button", "Settings\u2026", "", {}},
                    {"push button", "Quit", "", {}}},
                   {{"push button", "New code"},
                    {"check box", "Allow connections"},
                    {"check box", "Open at login"},
                    {"push button", "Check for updates\u2026"},
                    {"push button", "Settings\u2026"},
                    {"push button", "Quit"}}},
        WindowCase{"pairing-qr",
                   {{"label", "Pair your iPad or iPhone", "", {}},
                    {"label", "Scan this code with the camera on your iPad or iPhone, then open it in Tandrel.", "", {}},
                    {"image", "Pairing QR code", "", {}},
                    {"label", "Or enter this code in Tandrel", "", {}},
                    {"label", "9 8 7 6 5 4", "", {}},
                    {"label", "Expires in 4:59 \u00b7 works once", "", {}}},
                   {}}),
    [](const ::testing::TestParamInfo<WindowCase>& param) {
      // GoogleTest allows only letters, digits and underscores here and wants unique names.
      // settings-general becomes settings_general, so two fixtures that differ only in punctuation
      // would clash.
      std::string name;
      // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
      for (char ch : param.param.fixture) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// The arrow keys step the focused stepper; what it reads follows.
TEST_F(WindowReadingTest, AFocusedStepperStepsByTheArrowKeysAndReadsItsNewValue) {
  // This test and the next use the fixture's SetUp without a row of the table, so GetParam() must
  // not be called in them.
  auto program = open("settings-video");
  ASSERT_TRUE(program);
  std::optional<AccessibleElement> focused;
  // In this window's Tab order the frame rate stepper comes right after the tab bar, so from there
  // one press is enough; the others leave room for a focus that starts elsewhere.
  for (int press = 0; press < 4 && !(focused && focused->role == "spin button"); ++press) {
    ASSERT_TRUE(xdotool(display(), "key Tab"));
    // Only a stepper ends the wait early: a press that lands on another control uses up all 20
    // reads before the next Tab.
    for (int read = 0; read < 20; ++read) {
      focused = focusedAccessible(elements());
      if (focused && focused->role == "spin button") break;
      std::this_thread::sleep_for(100ms);
    }
  }
  // Guards the dereferences below, and tells a stepper that was never reached from one that reads
  // wrongly.
  ASSERT_TRUE(focused && focused->role == "spin button") << describeAccessible(elements());
  // The bit rate control is a spin button too, so the name confirms which of the two has the
  // focus.
  EXPECT_EQ(focused->name, "60 fps");
  ASSERT_TRUE(xdotool(display(), "key Down"));
  // Any name other than "60 fps" ends the wait, so a wrong step is reported by the check below and
  // not as a timeout. A focus that is no longer reported ends it too, and the ASSERT after the
  // loop catches that.
  for (int read = 0; read < 20 && focused && focused->name == "60 fps"; ++read) {
    std::this_thread::sleep_for(100ms);
    focused = focusedAccessible(elements());
  }
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->name, "55 fps");
  // One press lowers the rate by 5, from 60 to 55, and the number has to follow the text. An empty
  // value is not equal to 55, so a stepper that stops offering a number fails as well.
  EXPECT_EQ(focused->value, 55);
  (*program)->closeInput();
  EXPECT_EQ((*program)->waitForExit(10s), 0) << program->log();
}

// The licences sheet opened from General and closed with "Done": its rows
// are gone from what a screen reader can reach as shown.
TEST_F(WindowReadingTest, AClosedLicencesSheetShowsNoRows) {
  auto program = open("settings-general");
  ASSERT_TRUE(program);
  // The button is found by role and name and clicked at the centre it reports itself, so the test
  // holds no coordinates and survives a change of layout.
  const auto licenses = findAccessible(elements(), "push button", "Third-party licenses\u2026");
  ASSERT_TRUE(licenses) << describeAccessible(elements());
  ASSERT_TRUE(clickAt(display(), licenses->centre()));
  std::optional<AccessibleElement> done;
  // At most 50 reads with 100 ms between them, about five seconds, since the sheet appears some
  // time after the click.
  for (int read = 0; read < 50 && !done; ++read) {
    done = findAccessible(elements(), "push button", "Done");
    if (!done) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(done) << describeAccessible(elements());
  // The rows must be readable while the sheet is open, or finding them hidden afterwards would
  // prove little.
  ASSERT_TRUE(findAccessible(elements(), "list item", "Attributions"));
  ASSERT_TRUE(clickAt(display(), done->centre()));
  std::vector<AccessibleElement> all;
  for (int read = 0; read < 50; ++read) {
    // Two different reads: the wait ends when "Done" is gone from accessibleElements, while the
    // checks below use everyAccessibleElement, whose result must still hold the rows after they
    // are hidden.
    all = everyAccessibleElement(bus_.address(), "ui-gallery");
    if (!findAccessible(accessibleElements(bus_.address(), "ui-gallery"), "push button", "Done")) break;
    std::this_thread::sleep_for(100ms);
  }
  // Keeps the loop from passing without a check: with no list item in all, neither expectation in
  // it would run.
  bool reached = false;
  for (const auto& element : all) {
    if (element.role != "list item") continue;
    reached = true;
    // AT-SPI keeps these as two states: visible is the element's own, showing also needs its
    // parents to be shown. Both have to be off for each row once the sheet is closed.
    EXPECT_FALSE(element.visible) << element.name;
    EXPECT_FALSE(element.showing) << element.name;
  }
  EXPECT_TRUE(reached) << "the sheet's rows are out of reach altogether:\n" << describeAccessible(all);
  (*program)->closeInput();
  // The program must also end by itself with status 0 after a sheet has been opened and closed.
  EXPECT_EQ((*program)->waitForExit(10s), 0) << program->log();
}

}  // namespace
}  // namespace tandrel::testing
