#pragma once

#include <cstdint>
#include <string>

namespace tandrel::runtime {

// Event-flag masks of the wire's `modifiers` field.
inline constexpr std::uint64_t kShiftModifier = 0x20000;
inline constexpr std::uint64_t kControlModifier = 0x40000;
inline constexpr std::uint64_t kOptionModifier = 0x80000;
inline constexpr std::uint64_t kCommandModifier = 0x100000;
inline constexpr std::uint64_t kNumericPadModifier = 0x200000;
inline constexpr std::uint64_t kSecondaryFnModifier = 0x800000;

// Mouse event types, with the numbers devices and logs know them by.
enum class CompanionMouseEventType : std::uint8_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};

// One pointer event. Position in points of the global display space
// (origin at the primary display's top-left corner).
struct CompanionMouseEvent {
  CompanionMouseEventType type = CompanionMouseEventType::mouseMoved;
  std::uint8_t mouseButton = 0;  // 0 left, 1 right, 2 middle
  double x = 0;
  double y = 0;
  std::int64_t clickState = 1;
  std::uint64_t modifiers = 0;
  bool operator==(const CompanionMouseEvent&) const = default;
};

// One scroll, in pixels: wheel 1 vertical, wheel 2 horizontal.
struct CompanionScrollEvent {
  std::int32_t wheel1 = 0;
  std::int32_t wheel2 = 0;
  std::uint64_t modifiers = 0;
  bool operator==(const CompanionScrollEvent&) const = default;
};

// One key press or release of a device key code. The layout's flags (which
// level of the layout types the character: shift, third level) are kept
// apart from the device's modifiers, because the option bit means the third
// level in one and the Alt modifier in the other.
struct CompanionKeyboardEvent {
  std::uint16_t keyCode = 0;
  bool isDown = false;
  std::uint64_t layoutFlags = 0;
  std::uint64_t implicitFlags = 0;  // numeric pad / secondary fn; on presses only
  std::uint64_t modifiers = 0;
  std::uint64_t flags() const { return layoutFlags | implicitFlags | modifiers; }
  bool operator==(const CompanionKeyboardEvent&) const = default;
};

// Text typed as characters, not keys: one chunk, pressed and released.
struct CompanionUnicodeTextEvent {
  std::string text;  // UTF-8, at most 20 UTF-16 units
  std::uint64_t modifiers = 0;
  bool operator==(const CompanionUnicodeTextEvent&) const = default;
};

// Where carried-over scroll distance of one session is kept; the backend
// may post coarser steps than pixels and keeps the rest here.
struct CompanionScrollRemainder {
  double vertical = 0;
  double horizontal = 0;
};

// Posts synthetic input to the desktop. Called only on the input executor.
// Each post returns false when the event could not be created or posted.
class CompanionInputBackend {
 public:
  virtual ~CompanionInputBackend() = default;

  virtual bool postMouse(const CompanionMouseEvent& event) = 0;
  virtual bool postScroll(const CompanionScrollEvent& event, CompanionScrollRemainder& remainder) = 0;
  virtual bool postKey(const CompanionKeyboardEvent& event) = 0;
  virtual bool postText(const CompanionUnicodeTextEvent& event) = 0;

  // The desktop's double-click interval, in seconds.
  virtual double doubleClickInterval() = 0;
};

}  // namespace tandrel::runtime
