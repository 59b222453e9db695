// The input executor over XTest on a private Xvfb with two monitors, seen
// by an X client of the test's own; pointer positions as xdotool reports
// them.

#include "platform/x11_input/xtest_input_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "platform/x11/x11_display_source.h"
#include "platform/icu/icu_unicode_text.h"
#include "platform/xkb/xkb_layout_observer.h"
#include "runtime/companion_input_executor.h"
#include "support/input_event_builders.h"
#include "support/test_environment.h"
#include "support/x11_event_log.h"
#include "support/x11_keyboard_group.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::x11 {
namespace {

using protocol::CompanionInputEvent;
using protocol::CompanionPointerButton;
using testing::XInputRecord;
using Record = XInputRecord::Kind;

constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kCommand = 0x100000;
constexpr std::uint16_t kShiftMask = 1;
constexpr std::uint16_t kControlMask = 4;
constexpr std::uint16_t kSuperMask = 0x40;  // Mod4
constexpr std::uint16_t kButton1Mask = 0x100;
constexpr int kRootWidth = 3840;
constexpr int kRootHeight = 1080;

// Forwards to the real backend and remembers the click states, which X
// events do not carry.
class TeeBackend final : public runtime::CompanionInputBackend {
 public:
  explicit TeeBackend(std::shared_ptr<runtime::CompanionInputBackend> real) : real_(std::move(real)) {}
  bool postMouse(const runtime::CompanionMouseEvent& event) override {
    clickStates.push_back(event.clickState);
    return real_->postMouse(event);
  }
  bool postScroll(const runtime::CompanionScrollEvent& event, runtime::CompanionScrollRemainder& rest) override {
    return real_->postScroll(event, rest);
  }
  bool postKey(const runtime::CompanionKeyboardEvent& event) override { return real_->postKey(event); }
  bool postText(const runtime::CompanionUnicodeTextEvent& event) override {
    textChunks.push_back(event.text);
    return real_->postText(event);
  }
  double doubleClickInterval() override { return real_->doubleClickInterval(); }
  std::vector<std::int64_t> clickStates;
  std::vector<std::string> textChunks;

 private:
  std::shared_ptr<runtime::CompanionInputBackend> real_;
};

class XTestInputBackendTest : public ::testing::Test, protected testing::InputEventBuilders {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_XVFB(server_);
    TANDREL_REQUIRE_TOOL("xrandr");
    ASSERT_EQ(server_.run("setxkbmap us"), 0);
    // Two monitors side by side on the one output; the primary is the
    // right one. The X11 display source reads them as the companion does.
    ASSERT_EQ(server_.run("xrandr --setmonitor left 1920/508x1080/286+0+0 screen"), 0);
    ASSERT_EQ(server_.run("xrandr --setmonitor '*right' 1920/508x1080/286+1920+0 none"), 0);
    auto connection = XcbConnection::open(server_.displayName());
    ASSERT_TRUE(connection) << connection.error();
    displays_ = makeX11DisplaySource(std::move(*connection));
    ASSERT_NE(displays_, nullptr);
    auto listed = displays_->displays();
    ASSERT_TRUE(listed && listed->size() == 2u);

    log_ = std::make_unique<testing::X11EventLog>(server_.displayName());
    ASSERT_EQ(log_->failure(), "");
    layout_ = std::make_shared<runtime::CompanionKeyboardLayoutCache>(makeIcuUnicodeText());
    auto observer = xkb::XkbLayoutObserver::create(server_.displayName(), layout_, textKeys_);
    ASSERT_TRUE(observer) << observer.error();
    observer_ = std::move(*observer);
    observer_->observeInputSourceChanges();
    auto backend = makeXTestInputBackend(server_.displayName(), displays_, textKeys_);
    ASSERT_TRUE(backend) << backend.error();
    backend_ = std::make_shared<TeeBackend>(std::move(*backend));
    executor_ = std::make_unique<runtime::CompanionInputExecutor>(runtime::CompanionInputExecutor::Dependencies{
        std::shared_ptr<base::Executor>(&queue_, [](base::Executor*) {}), backend_, layout_, &clock_});
  }

  // Switches the server's layout and waits until both the observer and the
  // test client have read the new keymap (setxkbmap sends several events,
  // so a count of reloads alone can be met by the previous layout's).
  void useLayout(const std::string& name, const std::string& groupName) {
    ASSERT_EQ(server_.run("setxkbmap " + name), 0);
    ASSERT_TRUE(log_->waitForLayoutName(groupName));
    for (int i = 0; i < 1500; ++i) {
      auto layout = observer_->currentLayout();
      if (layout && layout->groupName() == groupName) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the observer did not see " << name;
  }

  std::optional<std::string> run(const CompanionInputEvent& event) {
    std::optional<runtime::CompanionInputExecutor::Result> result;
    executor_->execute(event, state_, [&](runtime::CompanionInputExecutor::Result r) { result = std::move(r); });
    queue_.runUntilIdle();
    if (!result) return "no completion";
    if (*result) return std::nullopt;
    return result->error().errorDescription();
  }

  std::pair<int, int> pointer() {
    std::string output;
    EXPECT_EQ(server_.run("xdotool getmouselocation --shell", &output), 0);
    int x = -1;
    int y = -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("X=", 0) == 0) x = std::stoi(line.substr(2));
      if (line.rfind("Y=", 0) == 0) y = std::stoi(line.substr(2));
    }
    return {x, y};
  }

  // The key presses among `records`, as "keysym/state" of the main key:
  // the last press (modifier presses come first).
  static std::vector<XInputRecord> presses(const std::vector<XInputRecord>& records) {
    std::vector<XInputRecord> result;
    for (const auto& r : records) {
      if (r.kind == Record::keyPress) result.push_back(r);
    }
    return result;
  }

  testing::XvfbServer server_{testing::XvfbServer::Options{kRootWidth, kRootHeight, 24, {}}};
  base::ManualExecutor queue_;
  base::SystemClock clock_;
  std::shared_ptr<capture::DisplaySource> displays_;
  std::unique_ptr<testing::X11EventLog> log_;
  std::shared_ptr<runtime::CompanionKeyboardLayoutCache> layout_;
  std::shared_ptr<xkb::TextKeyRemaps> textKeys_ = std::make_shared<xkb::TextKeyRemaps>();
  std::unique_ptr<xkb::XkbLayoutObserver> observer_;
  std::shared_ptr<TeeBackend> backend_;
  std::unique_ptr<runtime::CompanionInputExecutor> executor_;
  std::shared_ptr<runtime::CompanionInputExecutionState> state_ = std::make_shared<runtime::CompanionInputExecutionState>();
};

// What the device sends for a key, and what an X client must see for its
// press: the keysym, and the modifier state bits that must be set.
struct KeyCase {
  const char* name;
  CompanionInputEvent event;
  std::string keysym;
  std::uint16_t state;
};

TEST_F(XTestInputBackendTest, DeviceKeysArriveAsTheLayoutsKeysymsUnderUsFrAndDe) {
  using K = KeyCase;
  struct Layout {
    std::string name;
    std::string groupName;
    std::vector<KeyCase> cases;
  };
  const std::vector<Layout> layouts{
      {"us", "English (US)",
       {K{"a", key(0, true, "a"), "a", 0}, K{"A", key(0, true, "A", kShift), "A", kShiftMask},
        K{"1", key(18, true, "1"), "1", 0}, K{"!", key(18, true, "!", kShift), "exclam", kShiftMask},
        K{"left arrow", key(123, true, std::nullopt), "Left", 0}, K{"F5", key(96, true, std::nullopt), "F5", 0},
        K{"command+C", key(8, true, "c", kCommand), "c", kControlMask}}},
      {"fr", "French",
       {K{"a on the AZERTY key", key(0, true, "a"), "a", 0},
        K{"1 needs shift", key(18, true, "1"), "1", kShiftMask},
        K{"& is plain", key(18, true, "&"), "ampersand", 0},
        K{"command+1 without shift", key(18, true, "1", kCommand), "ampersand", kControlMask},
        K{"up arrow", key(126, true, std::nullopt), "Up", 0},
        K{"command+C", key(8, true, "c", kCommand), "c", kControlMask}}},
      {"de", "German",
       {K{"z on the Y key", key(6, true, "z"), "z", 0}, K{"@ is AltGr+Q", key(19, true, "@"), "at", 0x80},
        K{"ß", key(27, true, "ß"), "ssharp", 0}, K{"F12", key(111, true, std::nullopt), "F12", 0},
        K{"command+C", key(8, true, "c", kCommand), "c", kControlMask}}},
  };
  // Every press has its release, so nothing is left down.
  const auto allReleased = [](const std::vector<XInputRecord>& records) {
    int down = 0;
    for (const auto& r : records) down += r.kind == Record::keyPress ? 1 : r.kind == Record::keyRelease ? -1 : 0;
    return !records.empty() && down == 0;
  };
  // Text first: its remapped spare keys must not hide the layout changes.
  ASSERT_EQ(run(text("\u00e9")), std::nullopt);
  // Its keys reach the test's client before the first case clears the
  // records: the first layout is the one already set, so waiting for its
  // name does not wait for them.
  ASSERT_TRUE(log_->waitUntil(allReleased));
  for (const auto& [name, groupName, cases] : layouts) {
    SCOPED_TRACE(name);
    useLayout(name, groupName);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      log_->take();
      ASSERT_EQ(run(c.event), std::nullopt);
      CompanionInputEvent release = c.event;
      release.isDown = false;
      ASSERT_EQ(run(release), std::nullopt);
      ASSERT_TRUE(log_->waitUntil(allReleased));
      const auto seen = presses(log_->records());
      ASSERT_FALSE(seen.empty());
      std::string all;
      for (const auto& r : log_->records()) all += describe(r) + "\n";
      EXPECT_EQ(seen.back().keysym, c.keysym) << all;
      EXPECT_EQ(seen.back().state & c.state, c.state) << all;
      EXPECT_EQ(seen.back().state & ~c.state & (kShiftMask | kControlMask), 0) << all;
    }
  }
}

TEST_F(XTestInputBackendTest, UnicodeTextArrivesAsTyped) {
  std::string fortyFive;
  for (int i = 0; i < 9; ++i) fortyFive += "abcde";
  const std::string emoji = "\U0001F600";
  const struct {
    std::string value;
    std::vector<std::string> chunks;
  } texts[] = {
      {"\u00e9", {"\u00e9"}},
      {"\u00df", {"\u00df"}},
      {"\u4e2d\u6587", {"\u4e2d\u6587"}},
      {emoji, {emoji}},
      {fortyFive, {fortyFive.substr(0, 20), fortyFive.substr(20, 20), fortyFive.substr(40)}},
      // The pair would end past unit 20, so it starts the next chunk whole.
      {std::string(19, 'x') + emoji + "y", {std::string(19, 'x'), emoji + "y"}},
      {"Gr\u00fc\u00dfe, \u041c\u0438\u0440!", {"Gr\u00fc\u00dfe, \u041c\u0438\u0440!"}},
  };
  for (const auto& entry : texts) {
    const std::string& value = entry.value;  // a named reference: lambdas below capture it
    const std::vector<std::string>& chunks = entry.chunks;
    SCOPED_TRACE(value);
    log_->take();
    backend_->textChunks.clear();
    ASSERT_EQ(run(text(value)), std::nullopt);
    ASSERT_TRUE(log_->waitUntil([&](const std::vector<XInputRecord>& records) {
      std::string typed;
      for (const auto& r : records) {
        if (r.kind == Record::keyPress) typed += r.text;
      }
      return typed.size() >= value.size();
    }));
    EXPECT_EQ(log_->typedText(), value);
    EXPECT_EQ(backend_->textChunks, chunks);
  }
}

TEST_F(XTestInputBackendTest, ACharacterTheLayoutCannotTypeGoesAsTextAndIsReleased) {
  useLayout("de", "German");
  ASSERT_EQ(run(key(14, true, "\u00e9")), std::nullopt);  // needs a dead key on de
  ASSERT_EQ(run(key(14, false, "\u00e9")), std::nullopt);
  ASSERT_TRUE(log_->waitForCount(2));
  const auto records = log_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, Record::keyPress);
  EXPECT_EQ(records[0].text, "\u00e9");
  EXPECT_EQ(records[1].kind, Record::keyRelease) << "pressed and released, so X does not repeat it";
  EXPECT_TRUE(state_->ledger.pressedKeyCodes.empty());
}

TEST_F(XTestInputBackendTest, PointerMovesLandOnThePrimaryMonitorAndAreClamped) {
  const struct {
    const char* name;
    double x, y;
    int rootX, rootY;
  } cases[] = {
      {"on the primary", 10, 20, 1930, 20},
      {"on the monitor left of it", -1910, 5, 10, 5},
      {"far right and down", 1e6, 5e5, kRootWidth - 1, kRootHeight - 1},
      {"far left and up", -1e9, -70000, 0, 0},
      {"fractions", 100.75, 0.5, 2020, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(run(move(c.x, c.y)), std::nullopt);
    EXPECT_EQ(pointer(), std::make_pair(c.rootX, c.rootY));
  }
}

TEST_F(XTestInputBackendTest, ClicksDragsAndScrollsArriveAsButtonEvents) {
  using B = CompanionPointerButton;
  // A double click, by the click tracker's count.
  ASSERT_EQ(run(button(B::left, true, 100, 100)), std::nullopt);
  ASSERT_EQ(run(button(B::left, false, 100, 100)), std::nullopt);
  ASSERT_EQ(run(button(B::left, true, 101, 99)), std::nullopt);
  ASSERT_EQ(run(button(B::left, false, 101, 99)), std::nullopt);
  EXPECT_EQ(backend_->clickStates, (std::vector<std::int64_t>{1, 1, 2, 2}));
  // A drag.
  ASSERT_EQ(run(button(B::left, true, 200, 200)), std::nullopt);
  ASSERT_EQ(run(move(300, 250)), std::nullopt);
  ASSERT_EQ(run(button(B::left, false, 300, 250)), std::nullopt);
  // Right and middle.
  ASSERT_EQ(run(button(B::right, true, 5, 5)), std::nullopt);
  ASSERT_EQ(run(button(B::right, false, 5, 5)), std::nullopt);
  ASSERT_EQ(run(button(B::middle, true, 5, 5)), std::nullopt);
  ASSERT_EQ(run(button(B::middle, false, 5, 5)), std::nullopt);
  // Scrolls: 45 px up is three clicks; 10 px then 5 px one more; 15 px
  // left one click.
  ASSERT_EQ(run(scroll(0, 45)), std::nullopt);
  ASSERT_EQ(run(scroll(0, 10)), std::nullopt);
  ASSERT_EQ(run(scroll(0, 5)), std::nullopt);
  ASSERT_EQ(run(scroll(15, 0)), std::nullopt);
  ASSERT_EQ(run(scroll(0, -15)), std::nullopt);

  std::vector<std::string> expected{
      "buttonPress 1 at 2020,100", "buttonRelease 1 at 2020,100", "buttonPress 1 at 2021,99",
      "buttonRelease 1 at 2021,99", "buttonPress 1 at 2120,200", "buttonRelease 1 at 2220,250",
      "buttonPress 3 at 1925,5",   "buttonRelease 3 at 1925,5",   "buttonPress 2 at 1925,5",
      "buttonRelease 2 at 1925,5"};
  for (int i = 0; i < 4; ++i) {
    expected.push_back("buttonPress 4 at 1925,5");
    expected.push_back("buttonRelease 4 at 1925,5");
  }
  expected.insert(expected.end(), {"buttonPress 6 at 1925,5", "buttonRelease 6 at 1925,5", "buttonPress 5 at 1925,5",
                                   "buttonRelease 5 at 1925,5"});
  ASSERT_TRUE(log_->waitForCount(expected.size()));
  std::vector<std::string> seen;
  std::uint16_t dragReleaseState = 0;
  for (const auto& r : log_->records()) {
    std::string line = describe(r);
    line.erase(line.find(" state"), line.find(" at") - line.find(" state"));
    if (r.kind == Record::buttonRelease && r.rootX == 2220) dragReleaseState = r.state;
    seen.push_back(line);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(dragReleaseState & kButton1Mask) << "the button was held through the move";
}

TEST_F(XTestInputBackendTest, AnEndingSessionReleasesTheButtonThenTheKeysInReverseOrder) {
  ASSERT_EQ(run(button(CompanionPointerButton::left, true, 50, 60)), std::nullopt);
  ASSERT_EQ(run(key(56, true, std::nullopt)), std::nullopt);  // shift
  ASSERT_EQ(run(key(0, true, std::nullopt)), std::nullopt);   // A
  ASSERT_TRUE(log_->waitForCount(3));
  log_->take();
  executor_->releaseAll(state_, true);
  queue_.runUntilIdle();
  ASSERT_TRUE(log_->waitForCount(3));
  const auto records = log_->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, Record::buttonRelease);
  EXPECT_EQ(records[0].detail, 1u);
  EXPECT_EQ(records[0].rootX, 1970);
  EXPECT_EQ(records[1].kind, Record::keyRelease);
  EXPECT_EQ(records[1].keysym, "A");
  EXPECT_EQ(records[2].kind, Record::keyRelease);
  EXPECT_EQ(records[2].keysym, "Shift_L");
  EXPECT_EQ(run(key(0, true, std::nullopt)), "The control session is closed.");
}

TEST_F(XTestInputBackendTest, TheFnKeyHasNoXKeyAndIsRefused) {
  EXPECT_EQ(run(key(63, true, std::nullopt)), "The X server did not take the input event.");
  EXPECT_TRUE(state_->ledger.pressedKeyCodes.empty());
}

// Key events as "press|release keysym state", the state's shift, control
// and super bits only.
std::vector<std::string> keyLines(const std::vector<XInputRecord>& records) {
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (!r.isKey()) continue;
    lines.push_back(std::string(r.kind == Record::keyPress ? "press " : "release ") + r.keysym + " " +
                    std::to_string(r.state & (kShiftMask | kControlMask | kSuperMask)));
  }
  return lines;
}

TEST_F(XTestInputBackendTest, AHeldModifierKeyStaysHeldAndCommandIsControl) {
  const struct {
    const char* name;
    std::vector<CompanionInputEvent> events;
    std::vector<std::string> seen;
  } cases[] = {
      {"shift held, its flag on the next key",
       {key(56, true, std::nullopt, kShift), key(0, true, std::nullopt, kShift), key(0, false, std::nullopt, kShift),
        key(56, false, std::nullopt, 0)},
       {"press Shift_L 0", "press A 1", "release A 1", "release Shift_L 1"}},
      {"command held, then C",
       {key(55, true, std::nullopt, kCommand), key(8, true, "c", kCommand), key(8, false, "c", kCommand),
        key(55, false, std::nullopt, 0)},
       {"press Control_L 0", "press c 4", "release c 4", "release Control_L 4"}},
      {"right command",
       {key(54, true, std::nullopt, kCommand), key(9, true, "v", kCommand), key(9, false, "v", kCommand),
        key(54, false, std::nullopt, 0)},
       {"press Control_R 0", "press v 4", "release v 4", "release Control_R 4"}},
      {"a flag without its key is pressed around the key",
       {key(0, true, std::nullopt, kCommand), key(0, false, std::nullopt, kCommand)},
       {"press Control_L 0", "press a 4", "release Control_L 4", "release a 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->take();
    for (const auto& event : c.events) ASSERT_EQ(run(event), std::nullopt);
    ASSERT_TRUE(log_->waitForCount(c.seen.size()));
    EXPECT_EQ(keyLines(log_->records()), c.seen);
  }
}

TEST_F(XTestInputBackendTest, AReleaseGoesToThePressesKeyAfterALayoutChange) {
  // "a" is the A key on us and the Q key on fr.
  ASSERT_EQ(run(key(0, true, "a")), std::nullopt);
  useLayout("fr", "French");
  ASSERT_EQ(run(key(0, false, "a")), std::nullopt);
  ASSERT_TRUE(log_->waitForCount(2));
  const auto records = log_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, Record::keyPress);
  EXPECT_EQ(records[1].kind, Record::keyRelease);
  EXPECT_EQ(records[1].detail, records[0].detail) << "the key pressed is the key released";
  EXPECT_TRUE(state_->ledger.pressedKeyCodes.empty());
  EXPECT_TRUE(state_->pressedKeys.empty());
}

TEST_F(XTestInputBackendTest, TypingTextRemapsNoLayoutAndLeavesItsKeysOutOfTheTables) {
  TANDREL_REQUIRE_TOOL("xmodmap");
  ASSERT_EQ(server_.run("setxkbmap us,de"), 0);
  // A group switch reaches the observer after every change before it, on
  // its own connection: once its rebuild is seen, so are they.
  const auto switchGroup = [&](std::uint32_t group) {
    ASSERT_TRUE(testing::lockKeyboardGroup(server_.displayName(), static_cast<std::uint8_t>(group)));
    for (int i = 0; i < 1500; ++i) {
      if (auto layout = observer_->currentLayout(); layout && layout->groupCount() == 2 && layout->group() == group) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the observer did not see group " << group;
  };
  switchGroup(1);
  const auto before = observer_->rebuildCount();
  ASSERT_EQ(run(text("\u00e9\u00fc\u00f1")), std::nullopt);
  ASSERT_TRUE(log_->waitUntil([](const auto& records) { return records.size() >= 6; }));
  EXPECT_EQ(log_->typedText(), "\u00e9\u00fc\u00f1");
  switchGroup(0);
  // The group switch rebuilds the tables once; on a loaded machine one more
  // rebuild now and then lands here (a notification of the layout set up
  // above, seen late). Every text key's remap rebuilding them would give
  // six or more.
  EXPECT_LE(observer_->rebuildCount(), before + 2) << "only the group switch rebuilt the tables";
  EXPECT_GE(observer_->rebuildCount(), before + 1);

  // Another client's change rebuilds them from a keymap that still holds
  // the text keys: they type nothing there.
  const auto rebuilt = observer_->rebuildCount();
  ASSERT_EQ(server_.run("xmodmap -e 'keysym F12 = F12'"), 0);
  for (int i = 0; i < 1500 && observer_->rebuildCount() == rebuilt; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(observer_->rebuildCount(), rebuilt);
  for (const char* typed : {"\u00e9", "\u00fc", "\u00f1"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(layout_->typingKey(typed), std::nullopt);
  }
  EXPECT_EQ(layout_->typingKey("a"), (runtime::CompanionLayoutKey{0, 0}));
}

TEST_F(XTestInputBackendTest, TextKeysAreChosenAgainWhenTheLayoutChanges) {
  // Enough distinct characters to pass every spare key of us, the JIS
  // keys among them; jp gives those two symbols.
  std::string many;
  for (char32_t c = 0x4e00; c < 0x4e00 + 300; ++c) {
    many += static_cast<char>(0xE0 | (c >> 12));
    many += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    many += static_cast<char>(0x80 | (c & 0x3F));
  }
  ASSERT_EQ(run(text(many)), std::nullopt);
  useLayout("jp", "Japanese");
  ASSERT_EQ(run(text(many)), std::nullopt);
  // 600 characters, each a remap and a round trip: under a sanitizer on a
  // loaded machine that is far more than the usual bound's worth of work.
  ASSERT_TRUE(log_->waitUntil([](const auto& records) { return records.size() >= 1200; },
                              std::chrono::seconds(90)));
  EXPECT_EQ(layout_->typingKey("_"), (runtime::CompanionLayoutKey{94, runtime::kLayoutShiftFlag}));
  log_->take();
  ASSERT_EQ(run(key(93, true, std::nullopt)), std::nullopt);
  ASSERT_EQ(run(key(93, false, std::nullopt)), std::nullopt);
  ASSERT_EQ(run(key(94, true, std::nullopt)), std::nullopt);
  ASSERT_EQ(run(key(94, false, std::nullopt)), std::nullopt);
  ASSERT_TRUE(log_->waitForCount(4));
  EXPECT_EQ(keyLines(log_->records()),
            (std::vector<std::string>{"press backslash 0", "release backslash 0", "press backslash 0",
                                      "release backslash 0"}))
      << "both JIS keys type the layout's own symbols";
}

TEST(XTestAvailability, TrustedOnlyWhereXTestAnswers) {
  testing::XvfbServer with;
  TANDREL_REQUIRE_XVFB(with);
  EXPECT_TRUE(isXTestAvailable(with.displayName()));
  testing::XvfbServer without(testing::XvfbServer::Options{640, 480, 24, {"-extension", "XTEST"}});
  TANDREL_REQUIRE_XVFB(without);
  EXPECT_FALSE(isXTestAvailable(without.displayName()));
  auto backend = makeXTestInputBackend(without.displayName(), nullptr);
  ASSERT_FALSE(backend);
  EXPECT_NE(backend.error().find("XTEST"), std::string::npos);
  EXPECT_FALSE(isXTestAvailable(":4095"));
}

}  // namespace
}  // namespace tandrel::platform::x11
