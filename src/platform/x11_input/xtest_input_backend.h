#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/expected.h"
#include "capture/display_source.h"
#include "platform/xkb/text_key_remaps.h"
#include "runtime/companion_input_backend.h"

namespace tandrel::platform::x11 {

class XcbConnection;

// Input posted through the XTest extension.
//
// - Device key codes are positional; each maps to an XKB key name, and the
//   name to the X server's key code in its current keymap.
// - X events carry no flags: the server derives them from the keys that are
//   down. So the modifiers a press, click, scroll or text needs are pressed
//   around it (those whose keys are not held already) and released after.
//   Device command, the flag and the keys 55/54 alike, is posted as
//   Control, so copy, paste and undo work as the user knows them; option is
//   Alt, control is Control. The layout's own flags are shift and the third
//   level (AltGr).
// - A key's release goes to the X key code its press went to, whatever the
//   keymap is by then.
// - Buttons left, right and middle are X buttons 1, 3 and 2; a scroll is
//   posted as wheel clicks (buttons 4-7), one per kPixelsPerWheelClick, the
//   rest kept for the session's next scroll.
// - Text is typed by mapping spare key codes (those without symbols in the
//   current keymap, chosen again when it changes) to the characters'
//   keysyms, then pressing and releasing them; `textKeys` tells the layout
//   observer which keys those are.
// - Points of the global display space are moved by the primary monitor's
//   origin on the root window and clamped to the root window, since XTest
//   takes 16-bit coordinates.
//
// Uses a connection of its own. Called on the input executor only.

inline constexpr double kPixelsPerWheelClick = 15;
// Wheel clicks posted for one scroll at most; a larger scroll is cut.
inline constexpr int kMaximumWheelClicksPerScroll = 100;
// Where no XSETTINGS manager announces "Net/DoubleClickTime": the GTK and
// Qt default.
inline constexpr double kDefaultDoubleClickInterval = 0.4;

// Fails when the display cannot be opened or has no working XTest.
base::Expected<std::shared_ptr<runtime::CompanionInputBackend>, std::string> makeXTestInputBackend(
    const std::string& displayName, std::shared_ptr<capture::DisplaySource> displays,
    std::shared_ptr<xkb::TextKeyRemaps> textKeys = nullptr);

// "Accessibility trust" on X11: the display opens and its XTest extension
// answers. Blocks for a round trip.
bool isXTestAvailable(const std::string& displayName);

// The same over an open connection, each reply awaited until `deadline`: a
// stopped or vanished server gives false, never a hang.
bool isXTestAvailable(XcbConnection& connection, std::chrono::steady_clock::time_point deadline);
// The same, none when the server gave no reply in time.
std::optional<bool> xtestAnswer(XcbConnection& connection, std::chrono::steady_clock::time_point deadline);

// A trust check for every event: true while a connection that found XTest
// answering at creation is still up. Cheap; any thread. Always false when
// XTest did not answer.
std::function<bool()> makeXTestTrustCheck(const std::string& displayName);

}  // namespace tandrel::platform::x11
