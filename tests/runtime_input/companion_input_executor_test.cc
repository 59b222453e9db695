/*
 * Feeds device input events to the input executor and compares what reaches a fake backend, or the
 * error text that comes back, with what is expected. The fixture's `run` gives nullopt for an
 * accepted event and the error text for a refused one. The execution state carries click history
 * and the ledger of held buttons and keys from one event to the next, so the order of events
 * within a test matters, and table tests start each case with a fresh state. `takePosted` empties
 * the backend's record, while `posted` leaves it in place.
 */
#include "runtime/companion_input_executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/companion_input_text_chunks.h"
#include "runtime_input/input_executor_fixture.h"

namespace tandrel::testing {
namespace {

using runtime::CompanionKeyboardEvent;
using runtime::CompanionMouseEvent;
using runtime::CompanionScrollEvent;
using runtime::CompanionUnicodeTextEvent;
using T = runtime::CompanionMouseEventType;

// Modifier masks, used both in the events sent and in the posted events expected. Each is a single
// bit, so they can be combined.
constexpr std::uint64_t kShift = 0x20000;
constexpr std::uint64_t kOption = 0x80000;
constexpr std::uint64_t kCommand = 0x100000;

class CompanionInputExecutorTest : public InputExecutorFixture {};

// ---- Pointer ----

TEST_F(CompanionInputExecutorTest, ClickCountsFollowTimePlaceAndButton) {
  struct Step {
    Event event;
    double after;  // seconds since the previous step
    // The click state expected on the event posted for this step.
    std::int64_t clicks;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const double interval = 0.5;
  backend->setDoubleClickInterval(interval);
  // Nearness is judged on each axis, not by straight distance. A press 3 right and 4 up is 5
  // points away and still counts, as does one 4 and 4 away, about 5.7 points, while 5 along one
  // axis starts again. The time limit is inclusive: 0.5 s counts, 0.501 s does not.
  const std::vector<Case> cases{
      {"second press 3 right and 4 up is a double click, its release too",
       {{button(Button::left, true, 100, 100), 0, 1},
        {button(Button::left, false, 100, 100), 0.05, 1},
        {button(Button::left, true, 103, 96), 0.1, 2},
        {button(Button::left, false, 103, 96), 0.05, 2}}},
      {"5 points away starts again",
       {{button(Button::left, true, 100, 100), 0, 1}, {button(Button::left, true, 105, 100), 0.1, 1}}},
      {"three quick presses count 1, 2, 3",
       {{button(Button::left, true, 10, 10), 0, 1},
        {button(Button::left, true, 10, 10), 0.1, 2},
        {button(Button::left, true, 10, 10), 0.1, 3}}},
      {"another button between restarts at 1",
       {{button(Button::left, true, 10, 10), 0, 1},
        {button(Button::right, true, 10, 10), 0.1, 1},
        {button(Button::left, true, 10, 10), 0.1, 1}}},
      {"exactly the interval still counts",
       {{button(Button::left, true, 10, 10), 0, 1}, {button(Button::left, true, 14, 6), interval, 2}}},
      {"past the interval starts again",
       {{button(Button::left, true, 10, 10), 0, 1}, {button(Button::left, true, 10, 10), interval + 0.001, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases end with buttons still down; a fresh state drops those along with the click
    // history.
    state = std::make_shared<runtime::CompanionInputExecutionState>();
    backend->takePosted();
    advance(10);  // nothing left from the case before
    std::vector<std::int64_t> counts;
    for (const auto& step : c.steps) {
      advance(step.after);
      ASSERT_EQ(run(step.event), std::nullopt);
    }
    for (const auto& posted : backend->takePosted()) counts.push_back(std::get<CompanionMouseEvent>(posted).clickState);
    std::vector<std::int64_t> expected;
    for (const auto& step : c.steps) expected.push_back(step.clicks);
    EXPECT_EQ(counts, expected);
  }
}

// Held buttons are kept in the order they were pressed, and a move drags the first. Right goes
// down before left, so the move to (5, 6) is a right drag; once right is up, left takes over at
// (7, 8); with nothing held, the move to (9, 9) is a plain one with button 0.
TEST_F(CompanionInputExecutorTest, MovesDragTheEarliestHeldButton) {
  ASSERT_EQ(run(move(1, 2)), std::nullopt);
  ASSERT_EQ(run(button(Button::right, true, 1, 2)), std::nullopt);
  ASSERT_EQ(run(button(Button::left, true, 1, 2)), std::nullopt);
  ASSERT_EQ(run(move(5, 6)), std::nullopt);
  ASSERT_EQ(run(button(Button::right, false, 5, 6)), std::nullopt);
  ASSERT_EQ(run(move(7, 8)), std::nullopt);
  ASSERT_EQ(run(button(Button::left, false, 7, 8)), std::nullopt);
  ASSERT_EQ(run(move(9, 9)), std::nullopt);
  std::vector<std::pair<T, int>> types;
  for (const auto& posted : backend->posted()) {
    const auto& mouse = std::get<CompanionMouseEvent>(posted);
    types.emplace_back(mouse.type, mouse.mouseButton);
  }
  EXPECT_EQ(types, (std::vector<std::pair<T, int>>{{T::mouseMoved, 0},
                                                  {T::rightMouseDown, 1},
                                                  {T::leftMouseDown, 0},
                                                  {T::rightMouseDragged, 1},
                                                  {T::rightMouseUp, 1},
                                                  {T::leftMouseDragged, 0},
                                                  {T::leftMouseUp, 0},
                                                  {T::mouseMoved, 0}}));
}

TEST_F(CompanionInputExecutorTest, RefusesIncompleteOrInvalidEventsWithTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Each event starts out valid and loses or spoils one field, so the refusal can only come from
  // that field.
  Event noY = move(1, 2);
  noY.y.reset();
  Event buttonNoY = button(Button::left, true, 1, 2);
  buttonNoY.y.reset();
  Event buttonNaN = button(Button::left, true, nan, 2);
  Event buttonNoButton = button(Button::left, true, 1, 2);
  buttonNoButton.button.reset();
  Event buttonNoDown = button(Button::left, true, 1, 2);
  buttonNoDown.isDown.reset();
  Event keyNoCode = key(0, true);
  keyNoCode.keyCode.reset();
  Event keyNoDown = key(0, true);
  keyNoDown.isDown.reset();
  Event noText = text("");
  noText.text.reset();
  const struct {
    const char* name;
    Event event;
    const char* error;
  } cases[] = {
      {"move without y", noY, "Invalid pointer coordinates."},
      {"move to infinity", move(infinity, 0), "Invalid pointer coordinates."},
      {"button without y", buttonNoY, "Invalid pointer button."},
      {"button at NaN", buttonNaN, "Invalid pointer button."},
      {"button without button", buttonNoButton, "Invalid pointer button."},
      {"button without isDown", buttonNoDown, "Invalid pointer button."},
      {"scroll without deltaX", scroll(std::nullopt, 1), "Invalid scroll input."},
      {"scroll by NaN", scroll(1, nan), "Invalid scroll input."},
      {"key without key code", keyNoCode, "Invalid keyboard key."},
      {"key without isDown", keyNoDown, "Invalid keyboard key."},
      {"empty text", text(""), "Invalid keyboard text."},
      {"no text", noText, "Invalid keyboard text."},
  };
  // The text follows the kind of event, not the bad field: a button press at NaN reports the
  // button text, not the one about coordinates.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.event), c.error);
  }
  // Checks come before posting, so a refused event leaves no trace at the backend.
  EXPECT_TRUE(backend->posted().empty());
}

// The posted event has the vertical delta first and the horizontal second, signs kept. scroll(0.4,
// -0.5) therefore gives {-1, 0}: -0.5 rounds away from zero to -1, and 0.4 rounds to 0. The clamp
// has to come before the narrowing, because converting a double outside the 32-bit range is
// undefined in C++.
TEST_F(CompanionInputExecutorTest, ScrollsRoundHalvesAwayFromZeroAndClampTo32Bits) {
  ASSERT_EQ(run(scroll(-2.5, 2.5)), std::nullopt);
  ASSERT_EQ(run(scroll(-1e12, 1e12)), std::nullopt);
  Event withModifiers = scroll(0.4, -0.5);
  withModifiers.modifiers = kShift;
  ASSERT_EQ(run(withModifiers), std::nullopt);
  EXPECT_EQ(backend->posted(),
            (std::vector<Posted>{CompanionScrollEvent{3, -3, 0},
                                 CompanionScrollEvent{2147483647, std::numeric_limits<std::int32_t>::min(), 0},
                                 CompanionScrollEvent{-1, 0, kShift}}));
}

TEST_F(CompanionInputExecutorTest, BackendFailuresReportCreationFailed) {
  backend->failMouse(true);
  EXPECT_EQ(run(move(1, 1)), "The X server did not take the input event.");
  backend->failKeys(true);
  EXPECT_EQ(run(key(0, true)), "The X server did not take the input event.");
  // A key enters the ledger only if the backend took the press; otherwise the session's end would
  // release a key that never went down.
  EXPECT_TRUE(state->ledger.pressedKeyCodes.empty()) << "a failed press holds nothing";
  // Chunks already typed stay typed.
  backend->failTextAfter(1);
  // 45 units split into 20, 20 and 5. The backend takes one chunk and fails the next, so the error
  // is returned with a single event posted.
  EXPECT_EQ(run(text(std::string(45, 'x'))), "The X server did not take the input event.");
  EXPECT_EQ(backend->posted().size(), 1u);
}

// ---- Keys ----

struct KeyCase {
  const char* name;
  const char* layout;  // "" for empty tables
  protocol::CompanionInputEvent event;
  std::vector<FakeInputBackend::Posted> posted;
  // Key codes the ledger must hold afterwards. It is the posted key that counts, not the one the
  // device sent: "@" on de arrives as 19 and leaves 12. A character sent as text holds nothing, so
  // the list is empty.
  std::vector<std::uint16_t> heldAfter;
};

// The character, when there is one, decides over the key code sent. If the layout can type it, its
// key is posted with the modifiers it needs; if not, it goes as text. With command held, fr 1
// drops the shift it would otherwise need. Without tables, command with a letter or "?" keeps the
// sent key, while command-! goes as text.
TEST_F(CompanionInputExecutorTest, KeyRulesPickTheKeyOfTheCurrentLayout) {
  using K = CompanionKeyboardEvent;
  // In the expected keyboard events, the fields after the code and the press flag are the
  // modifiers the character needs, the flags belonging to the key itself, and the modifiers the
  // device sent. They stay apart, so left arrow with shift has 0xA00000 in the middle and kShift
  // last.
  const std::vector<KeyCase> cases{
      {"us A is key 0 with shift", "us", key(0, true, "A"), {K{0, true, kShift, 0, 0}}, {0}},
      {"us a is key 0 plain", "us", key(0, true, "a"), {K{0, true, 0, 0, 0}}, {0}},
      {"us ß is not typable: Unicode path", "us", key(1, true, "ß"), {CompanionUnicodeTextEvent{"ß", 0}}, {}},
      {"fr 1 needs shift", "fr", key(18, true, "1"), {K{18, true, kShift, 0, 0}}, {18}},
      {"fr command-1 takes the key without shift", "fr", key(18, true, "1", kCommand),
       {K{18, true, 0, 0, kCommand}}, {18}},
      {"de @ is AltGr+Q", "de", key(19, true, "@"), {K{12, true, kOption, 0, 0}}, {12}},
      {"de dead-key character goes as text", "de", key(24, true, "é"), {CompanionUnicodeTextEvent{"é", 0}}, {}},
      {"empty tables: command-! goes as text", "", key(18, true, "!", kCommand),
       {CompanionUnicodeTextEvent{"!", kCommand}}, {}},
      {"empty tables: command-? keeps the key with shift", "", key(44, true, "?", kCommand),
       {K{44, true, kShift, 0, kCommand}}, {44}},
      {"empty tables: command-A keeps the key with shift", "", key(0, true, "A", kCommand),
       {K{0, true, kShift, 0, kCommand}}, {0}},
      {"empty tables: command-a keeps the key", "", key(0, true, "a", kCommand), {K{0, true, 0, 0, kCommand}}, {0}},
      {"empty tables: a plain character goes as text", "", key(0, true, "a"), {CompanionUnicodeTextEvent{"a", 0}}, {}},
      {"no character: the key itself", "us", key(53, true), {K{53, true, 0, 0, 0}}, {53}},
      {"left arrow press adds numeric pad and fn", "us", key(123, true, std::nullopt, kShift),
       {K{123, true, 0, 0xA00000, kShift}}, {123}},
      {"F1 press adds fn", "us", key(122, true), {K{122, true, 0, 0x800000, 0}}, {122}},
      {"keypad 1 press adds numeric pad", "us", key(83, true), {K{83, true, 0, 0x200000, 0}}, {83}},
      {"keypad clear is a function key", "us", key(71, true), {K{71, true, 0, 0x800000, 0}}, {71}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keys held by the previous case would otherwise show up in this one's ledger.
    state = std::make_shared<runtime::CompanionInputExecutionState>();
    backend->takePosted();
    if (std::string(c.layout).empty()) {
      // Empties the tables; without this the layout of the case before would still answer.
      layout->rebuild(nullptr);
    } else {
      useLayout(c.layout);
    }
    ASSERT_EQ(run(c.event), std::nullopt);
    EXPECT_EQ(backend->posted(), c.posted);
    EXPECT_EQ(state->ledger.pressedKeyCodes, c.heldAfter);
  }
}

// Four events give three posts. The arrow's own flags, 0xA00000, go out with the press and are 0
// on release, while shift stays on both. The ß was typed in full on its press, so its release has
// nothing left to undo.
TEST_F(CompanionInputExecutorTest, ReleasesCarryOnlyTheModifiersAndTheUnicodePathPostsNothingOnRelease) {
  useLayout("us");
  ASSERT_EQ(run(key(123, true, std::nullopt, kShift)), std::nullopt);
  ASSERT_EQ(run(key(123, false, std::nullopt, kShift)), std::nullopt);
  ASSERT_EQ(run(key(1, true, "ß")), std::nullopt);
  ASSERT_EQ(run(key(1, false, "ß")), std::nullopt);
  EXPECT_EQ(backend->posted(), (std::vector<Posted>{CompanionKeyboardEvent{123, true, 0, 0xA00000, kShift},
                                                    CompanionKeyboardEvent{123, false, 0, 0, kShift},
                                                    CompanionUnicodeTextEvent{"ß", 0}}));
  EXPECT_TRUE(state->ledger.pressedKeyCodes.empty());
}

TEST_F(CompanionInputExecutorTest, ALongCharacterOnTheUnicodePathIsChunked) {
  // One grapheme of 11 emoji joined by ZWJ: 32 UTF-16 units.
  std::string family;
  // The first emoji has no joiner before it: 11 emoji of 2 units and 10 joiners of 1 make 32, more
  // than one chunk of 20 can hold.
  for (int i = 0; i < 11; ++i) family += i == 0 ? "\U0001F468" : "\u200D\U0001F468";
  ASSERT_EQ(run(key(0, true, family)), std::nullopt);
  const auto posted = backend->posted();
  ASSERT_EQ(posted.size(), 2u);
  std::string joined;
  // Where the cut falls is left open. What must hold is that no chunk exceeds the limit and that
  // the pieces join back into the same bytes.
  for (const auto& p : posted) {
    const auto& chunk = std::get<CompanionUnicodeTextEvent>(p).text;
    EXPECT_LE(runtime::utf16Length(chunk), 20u);
    joined += chunk;
  }
  EXPECT_EQ(joined, family);
}

// The layout is looked up for each event, not fixed when the session starts: the same event, code
// 12 with "q", posts key 12 under us and key 0 under fr.
TEST_F(CompanionInputExecutorTest, LayoutSwitchesApplyToTheNextKeyEvent) {
  useLayout("us");
  ASSERT_EQ(run(key(12, true, "q")), std::nullopt);
  useLayout("fr");
  ASSERT_EQ(run(key(12, true, "q")), std::nullopt);
  EXPECT_EQ(backend->posted(), (std::vector<Posted>{CompanionKeyboardEvent{12, true, 0, 0, 0},
                                                    CompanionKeyboardEvent{0, true, 0, 0, 0}}));
}

// ---- Text ----

TEST_F(CompanionInputExecutorTest, TextGoesInChunksOfTwentyUnits) {
  // 45 units make 20, 20 and 5, and every chunk carries the modifiers.
  ASSERT_EQ(run(text(std::string(45, 'a'), kShift)), std::nullopt);
  EXPECT_EQ(backend->posted(), (std::vector<Posted>{CompanionUnicodeTextEvent{std::string(20, 'a'), kShift},
                                                    CompanionUnicodeTextEvent{std::string(20, 'a'), kShift},
                                                    CompanionUnicodeTextEvent{std::string(5, 'a'), kShift}}));
}

// ---- Release ----

TEST_F(CompanionInputExecutorTest, SessionEndReleasesButtonsThenKeysInReverseOrder) {
  ASSERT_EQ(run(button(Button::left, true, 10, 20)), std::nullopt);
  ASSERT_EQ(run(move(30, 40)), std::nullopt);
  ASSERT_EQ(run(key(56, true)), std::nullopt);
  ASSERT_EQ(run(key(0, true, std::nullopt, kShift)), std::nullopt);
  backend->takePosted();
  releaseAll(true);
  EXPECT_EQ(backend->posted(), (std::vector<Posted>{CompanionMouseEvent{T::leftMouseUp, 0, 30, 40, 1, 0},
                                                    CompanionKeyboardEvent{0, false, 0, 0, 0},
                                                    CompanionKeyboardEvent{56, false, 0, 0, 0}}));
  // Passing true also closes the session, so later events are refused.
  EXPECT_EQ(run(move(1, 1)), "The control session is closed.");
  releaseAll(true);
  EXPECT_EQ(backend->posted().size(), 3u) << "nothing is held any more";
}

// Key 56 was released and left the ledger, so only the key pressed afterwards is held.
TEST_F(CompanionInputExecutorTest, ReleaseWithoutDeactivatingKeepsTheSessionUsable) {
  ASSERT_EQ(run(key(56, true)), std::nullopt);
  releaseAll(false);
  EXPECT_EQ(run(key(0, true)), std::nullopt);
  EXPECT_EQ(state->ledger.pressedKeyCodes, std::vector<std::uint16_t>{0});
}

// The ledger is filled by hand because a real press would also set the pointer position. A button
// release needs coordinates, so without them it is skipped, and the keys are still released.
TEST_F(CompanionInputExecutorTest, ButtonsWithoutAKnownPositionAreNotReleased) {
  state->ledger.pressedButtons.push_back(Button::left);
  state->ledger.pressedKeyCodes.push_back(7);
  releaseAll(true);
  EXPECT_EQ(backend->posted(), (std::vector<Posted>{CompanionKeyboardEvent{7, false, 0, 0, 0}}));
}

// Both calls only queue work; nothing runs until advance(0). The release must read the ledger when
// its turn comes: read at the call, it would be empty and key 9 would stay down.
TEST_F(CompanionInputExecutorTest, AReleaseQueuedAfterAPressRunsAfterIt) {
  std::optional<runtime::CompanionInputExecutor::Result> result;
  executor.execute(key(9, true), state, [&](runtime::CompanionInputExecutor::Result r) { result = std::move(r); });
  executor.releaseAll(state, true);
  advance(0);
  // The first half checks that the callback ran at all, the second that it reported success.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(backend->posted(), (std::vector<Posted>{CompanionKeyboardEvent{9, true, 0, 0, 0},
                                                    CompanionKeyboardEvent{9, false, 0, 0, 0}}));
}

}  // namespace
}  // namespace tandrel::testing
