/*
 * Turns a session's input events into mouse, scroll, key and text posts to the desktop, on one
 * queue. An event is refused if its session state is inactive; otherwise it gets a click count, is
 * validated and goes to the backend, and what was really posted is recorded in the session's
 * ledger. The ledger and the map of pressed keys let releases match their presses, and releaseAll
 * empties both. The state comes in with each call, and this code touches it only on the queue.
 */
#include "runtime/companion_input_executor.h"

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/queue_check.h"
#include "runtime/companion_input_text_chunks.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionInputEvent;
using protocol::CompanionInputKind;
using protocol::CompanionPointerButton;
using Error = CompanionInputError::Kind;

// Either of these makes a key event a shortcut in resolveKey; shift or option alone leaves it
// ordinary typing.
constexpr std::uint64_t kShortcutModifiers = kCommandModifier | kControlModifier;

constexpr std::array<std::uint16_t, 4> kArrowKeyCodes{123, 124, 125, 126};
constexpr std::array<std::uint16_t, 27> kFunctionKeyCodes{63,  64,  71,  79,  80,  96,  97,  98,  99,
                                                          100, 101, 103, 105, 106, 107, 109, 111, 113,
                                                          114, 115, 116, 117, 118, 119, 120, 121, 122};
constexpr std::array<std::uint16_t, 17> kKeypadKeyCodes{65, 67, 69, 75, 76, 78, 81, 82, 83,
                                                        84, 85, 86, 87, 88, 89, 91, 92};
constexpr std::string_view kShiftedDigitSymbols = "!@#$%^&*()";
constexpr std::string_view kShiftedPunctuation = "~_+{}|:\"<>?";

template <std::size_t N>
bool contains(const std::array<std::uint16_t, N>& codes, std::uint16_t code) {
  for (std::uint16_t candidate : codes) {
    if (candidate == code) return true;
  }
  return false;
}

// Flags that follow from the key code alone. The three tables share no code, so the order of the
// tests does not matter; a new code should go into just one. Code 123 gives 0x200000 | 0x800000 =
// 0xA00000, code 65 gives 0x200000, and an unlisted code gives 0.
std::uint64_t implicitFlags(std::uint16_t keyCode) {
  if (contains(kArrowKeyCodes, keyCode)) return kNumericPadModifier | kSecondaryFnModifier;
  if (contains(kFunctionKeyCodes, keyCode)) return kSecondaryFnModifier;
  if (contains(kKeypadKeyCodes, keyCode)) return kNumericPadModifier;
  return 0;
}

// Absent, NaN and infinite values are all refused, so the code after this check may dereference
// the value and do arithmetic on it.
bool isValid(const std::optional<double>& value) { return value && std::isfinite(*value); }

// Rounds to whole pixels and clamps, because casting a double outside the int32 range is undefined
// behavior. 2.5 becomes 3, -2.5 becomes -3 and 1e12 becomes 2147483647. The input must be finite:
// NaN would fail both comparisons and reach the cast.
std::int32_t wheelDelta(double delta) {
  const double rounded = std::round(delta);  // halves away from zero
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

std::uint8_t buttonNumber(CompanionPointerButton button) {
  switch (button) {
    case CompanionPointerButton::left:
      return 0;
    case CompanionPointerButton::right:
      return 1;
    case CompanionPointerButton::middle:
      return 2;
  }
  return 0;
}

// The middle button has no event types of its own: it uses the "other" ones, and the button number
// 2 sent alongside tells which button it is.
CompanionMouseEventType buttonEventType(CompanionPointerButton button, bool isDown) {
  using T = CompanionMouseEventType;
  switch (button) {
    case CompanionPointerButton::left:
      return isDown ? T::leftMouseDown : T::leftMouseUp;
    case CompanionPointerButton::right:
      return isDown ? T::rightMouseDown : T::rightMouseUp;
    case CompanionPointerButton::middle:
      return isDown ? T::otherMouseDown : T::otherMouseUp;
  }
  return T::leftMouseUp;
}

CompanionMouseEventType dragEventType(CompanionPointerButton button) {
  using T = CompanionMouseEventType;
  switch (button) {
    case CompanionPointerButton::left:
      return T::leftMouseDragged;
    case CompanionPointerButton::right:
      return T::rightMouseDragged;
    case CompanionPointerButton::middle:
      return T::otherMouseDragged;
  }
  return T::mouseMoved;
}

// Where a key event goes: its key with the layout's flags, or the Unicode
// path (typed as text).
struct ResolvedKey {
  std::uint16_t keyCode = 0;
  std::uint64_t layoutFlags = 0;
};

}  // namespace

// Held by shared pointer both in the executor and in each queued task, so tasks still waiting can
// run after the executor object is gone. Its methods expect to be on the input queue.
struct CompanionInputExecutor::Core {
  using Posted = base::Expected<CompanionInputEvent, CompanionInputError>;

  Dependencies dependencies;

  // Calls `completion` exactly once on every path, on the input queue: with an error, or with the
  // time at which posting began.
  void perform(const CompanionInputEvent& event, CompanionInputExecutionState& state, const Completion& completion) {
    TANDREL_CHECK_ON_QUEUE(*dependencies.queue);
    // Once a release has deactivated the state, events that run later are turned away, so they
    // cannot press anything that would then stay down.
    if (!state.isActive) {
      completion(base::unexpected(CompanionInputError{Error::sessionClosed}));
      return;
    }
    const double now = std::chrono::duration<double>(dependencies.clock->uptimeNow()).count();
    const double interval = dependencies.backend->doubleClickInterval();
    const std::int64_t clickCount = state.clickTracker.clickCount(event, now, interval);
    std::optional<CompanionPointerButton> heldButton;
    // With several buttons down, a move is reported as a drag of the first one in the ledger's
    // list.
    if (!state.ledger.pressedButtons.empty()) heldButton = state.ledger.pressedButtons.front();
    // Read again just before posting, so the reported time includes neither the click tracking
    // above nor the time the post takes.
    const base::Clock::Duration postingAt = dependencies.clock->uptimeNow();
    Posted applied = post(event, heldButton, clickCount, state);
    if (!applied) {
      completion(base::unexpected(applied.error()));
      return;
    }
    // Records the event as applied, not as received: its key code may have been replaced, or the
    // key may have become text. A failed post is not recorded.
    if (state.isActive) state.ledger.record(*applied);
    completion(postingAt);
  }

  // Validates and posts one event. The returned event describes what reached the desktop, which
  // for keys can differ from the one passed in.
  Posted post(const CompanionInputEvent& event, std::optional<CompanionPointerButton> heldButton,
              std::int64_t clickCount, CompanionInputExecutionState& state) {
    CompanionInputBackend& backend = *dependencies.backend;
    const std::uint64_t modifiers = event.modifiers.value_or(0);
    const auto fail = [](Error kind) { return Posted(base::unexpected(CompanionInputError{kind})); };
    switch (event.kind) {
      case CompanionInputKind::pointerMove: {
        if (!isValid(event.x) || !isValid(event.y)) return fail(Error::invalidCoordinates);
        CompanionMouseEvent mouse{CompanionMouseEventType::mouseMoved, 0, *event.x, *event.y, clickCount, modifiers};
        // A move with a button held must go out as that button's drag: with the middle button down
        // it becomes otherMouseDragged with button number 2.
        if (heldButton) {
          mouse.type = dragEventType(*heldButton);
          mouse.mouseButton = buttonNumber(*heldButton);
        }
        if (!backend.postMouse(mouse)) return fail(Error::creationFailed);
        return event;
      }
      case CompanionInputKind::pointerButton: {
        // Bad coordinates on a button event are reported as invalidButton too; invalidCoordinates
        // is kept for moves.
        if (!isValid(event.x) || !isValid(event.y) || !event.button || !event.isDown) {
          return fail(Error::invalidButton);
        }
        const CompanionMouseEvent mouse{buttonEventType(*event.button, *event.isDown), buttonNumber(*event.button),
                                        *event.x, *event.y, clickCount, modifiers};
        if (!backend.postMouse(mouse)) return fail(Error::creationFailed);
        return event;
      }
      case CompanionInputKind::scroll: {
        if (!isValid(event.deltaX) || !isValid(event.deltaY)) return fail(Error::invalidScroll);
        // The vertical delta comes first: deltaY = -2.5 with deltaX = 0 gives wheel1 = -3 and
        // wheel2 = 0.
        const CompanionScrollEvent scroll{wheelDelta(*event.deltaY), wheelDelta(*event.deltaX), modifiers};
        // The remainder belongs to the session's state, so distance left over from one session is
        // not added to another's scrolling.
        if (!backend.postScroll(scroll, state.scrollRemainder)) return fail(Error::creationFailed);
        return event;
      }
      case CompanionInputKind::key:
        return postKey(event, state);
      case CompanionInputKind::text: {
        if (!event.text || event.text->empty()) return fail(Error::invalidText);
        if (!typeText(*event.text, modifiers)) return fail(Error::creationFailed);
        return event;
      }
    }
    return fail(Error::creationFailed);
  }

  Posted postKey(const CompanionInputEvent& event, CompanionInputExecutionState& state) {
    if (!event.keyCode || !event.isDown) return Posted(base::unexpected(CompanionInputError{Error::invalidKey}));
    const std::uint64_t modifiers = event.modifiers.value_or(0);
    std::optional<ResolvedKey> resolved;
    // pressedKeys maps the device's key code to the code really posted for its press, or to an
    // empty value if the press was typed as text. A release follows that entry instead of
    // resolving again: if device key 12 was posted as 0, its release posts 0 even when the layout
    // or modifiers have changed meanwhile. Otherwise key 0 would stay down.
    const auto pressed = state.pressedKeys.find(*event.keyCode);
    if (!*event.isDown && pressed != state.pressedKeys.end()) {
      // An empty entry leaves `resolved` empty, which sends the release down the Unicode path,
      // where nothing is posted.
      if (pressed->second) resolved = ResolvedKey{*pressed->second, 0};
      state.pressedKeys.erase(pressed);
    } else {
      // Presses come here, and so do releases with no remembered press, for example after
      // releaseAllNow has cleared the map.
      resolved = resolveKey(event);
    }
    if (*event.isDown) {
      Posted posted = postResolvedKey(event, resolved, modifiers);
      // Remembered only after the post succeeded. A repeated press of the same key overwrites the
      // entry with its latest resolution.
      if (posted) state.pressedKeys[*event.keyCode] = resolved ? std::optional(resolved->keyCode) : std::nullopt;
      return posted;
    }
    return postResolvedKey(event, resolved, modifiers);
  }

  Posted postResolvedKey(const CompanionInputEvent& event, const std::optional<ResolvedKey>& resolved,
                         std::uint64_t modifiers) {
    if (!resolved) {
      // The Unicode path. The character is typed, pressed and released, on
      // the press, so no key is left down; the release posts nothing.
      CompanionInputEvent applied;
      applied.requestID = event.requestID;
      // Reported as text, so the ledger is not given a key press for which no key went down.
      applied.kind = CompanionInputKind::text;
      applied.text = event.character;
      applied.modifiers = event.modifiers;
      // A press arrives here unresolved only from resolveKey, which returns none only for a
      // non-empty character, so the dereference holds.
      if (*event.isDown && !typeText(*event.character, modifiers)) {
        return Posted(base::unexpected(CompanionInputError{Error::creationFailed}));
      }
      return applied;
    }
    CompanionInputEvent applied = event;
    // The caller's ledger must hold the code that was posted, since releaseAllNow posts its
    // releases from the ledger.
    applied.keyCode = resolved->keyCode;
    const CompanionKeyboardEvent key{resolved->keyCode, *event.isDown, resolved->layoutFlags,
                                     *event.isDown ? implicitFlags(resolved->keyCode) : 0, modifiers};
    if (!dependencies.backend->postKey(key)) {
      return Posted(base::unexpected(CompanionInputError{Error::creationFailed}));
    }
    return applied;
  }

  // None: the Unicode path.
  std::optional<ResolvedKey> resolveKey(const CompanionInputEvent& event) {
    // Without a character there is nothing to look up, so the device's key code is used as it is.
    if (!event.character || event.character->empty()) return ResolvedKey{*event.keyCode, 0};
    const std::string& character = *event.character;
    const CompanionKeyboardLayoutCache& layout = *dependencies.keyboardLayout;
    // Shortcuts have their own lookup and a fallback to the device's key; plain typing that the
    // layout cannot produce is typed as text instead.
    if (event.modifiers && (*event.modifiers & kShortcutModifiers) != 0) {
      if (auto key = layout.shortcutKey(character)) return ResolvedKey{key->keyCode, key->flags};
      return shortcutKey(character, *event.keyCode);
    }
    if (auto key = layout.typingKey(character)) return ResolvedKey{key->keyCode, key->flags};
    return std::nullopt;
  }

  // A shortcut character the layout tables lack: an ASCII character keeps
  // the device's key, with shift where a US keyboard needs it.
  static std::optional<ResolvedKey> shortcutKey(const std::string& character, std::uint16_t keyCode) {
    // Size counts UTF-8 bytes, so characters beyond ASCII, which take two or more, go to the
    // Unicode path.
    if (character.size() != 1) return std::nullopt;
    const char c = character[0];
    // The shifted digit symbols are sent to the Unicode path as well, instead of being guessed at
    // as shift plus the device's key.
    if (static_cast<unsigned char>(c) >= 0x80 || kShiftedDigitSymbols.find(c) != std::string_view::npos) {
      return std::nullopt;
    }
    // 'C' and '?' keep the device's key with shift added; 'c' and '/' keep it without.
    const bool shifted = (c >= 'A' && c <= 'Z') || kShiftedPunctuation.find(c) != std::string_view::npos;
    return ResolvedKey{keyCode, shifted ? kLayoutShiftFlag : 0};
  }

  // Chunks already posted stay posted when a later one fails.
  bool typeText(const std::string& text, std::uint64_t modifiers) {
    for (std::string& chunk : utf16Chunks(text, kTextChunkUnits, dependencies.keyboardLayout->text())) {
      if (!dependencies.backend->postText({std::move(chunk), modifiers})) return false;
    }
    return true;
  }

  // Lifts everything the ledger says is down. With `deactivate` the state also stops taking
  // events, and nothing here makes it active again.
  void releaseAllNow(CompanionInputExecutionState& state, bool deactivate) {
    TANDREL_CHECK_ON_QUEUE(*dependencies.queue);
    if (deactivate) state.isActive = false;
    // Forgotten along with the ledger, so a device release that comes later is not matched to a
    // press already undone here.
    state.pressedKeys.clear();
    CompanionInputLedger::Drained drained = state.ledger.drain();
    // A release that cannot be posted is skipped; releasing never fails.
    for (const CompanionPointerRelease& release : drained.pointerReleases) {
      dependencies.backend->postMouse(
          {buttonEventType(release.button, false), buttonNumber(release.button), release.x, release.y, 1, 0});
    }
    // These are the codes recorded as posted, released with no layout flags or modifiers.
    for (std::uint16_t keyCode : drained.keyCodes) dependencies.backend->postKey({keyCode, false, 0, 0, 0});
  }
};

CompanionInputExecutor::CompanionInputExecutor(Dependencies dependencies)
    : core_(std::make_shared<Core>(Core{std::move(dependencies)})) {}

void CompanionInputExecutor::execute(protocol::CompanionInputEvent event,
                                     std::shared_ptr<CompanionInputExecutionState> state, Completion completion) {
  // The task shares ownership of the state, so a session may let go of it while its events are
  // still queued.
  core_->dependencies.queue->post(
      [core = core_, event = std::move(event), state = std::move(state), completion = std::move(completion)] {
        core->perform(event, *state, completion);
      });
}

void CompanionInputExecutor::releaseAll(std::shared_ptr<CompanionInputExecutionState> state, bool deactivate) {
  // Runs on the same queue as the events, so it cannot overlap one that is being posted.
  core_->dependencies.queue->post(
      [core = core_, state = std::move(state), deactivate] { core->releaseAllNow(*state, deactivate); });
}

}  // namespace tandrel::runtime
