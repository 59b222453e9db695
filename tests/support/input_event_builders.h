/*
 * Each builder returns an event holding its kind and the fields that kind uses; the other fields
 * keep the defaults of the event type. The functions are static and share no state, so a test can
 * call them in any order.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/companion_input_messages.h"

namespace tandrel::testing {

// Input events as a device sends them; a fixture derives from this to write
// `key(...)`, `move(...)` and so on in its tests.
struct InputEventBuilders {
  using Event = protocol::CompanionInputEvent;
  using Kind = protocol::CompanionInputKind;
  using Button = protocol::CompanionPointerButton;

  static Event move(double x, double y) {
    Event e;
    e.kind = Kind::pointerMove;
    e.x = x;
    e.y = y;
    return e;
  }
  // Starts from a move so that the position is filled in the same way, then replaces the kind; a
  // press and its release differ only in `down`.
  static Event button(Button b, bool down, double x, double y) {
    Event e = move(x, y);
    e.kind = Kind::pointerButton;
    e.button = b;
    e.isDown = down;
    return e;
  }
  // Left out, `character` and `modifiers` stay absent, which differs from an empty string or zero
  // flags.
  static Event key(std::uint16_t code, bool down, std::optional<std::string> character = std::nullopt,
                   std::optional<std::uint64_t> modifiers = std::nullopt) {
    Event e;
    e.kind = Kind::key;
    e.keyCode = code;
    e.isDown = down;
    e.character = std::move(character);
    e.modifiers = modifiers;
    return e;
  }
  static Event text(std::string value, std::optional<std::uint64_t> modifiers = std::nullopt) {
    Event e;
    e.kind = Kind::text;
    e.text = std::move(value);
    e.modifiers = modifiers;
    return e;
  }
  static Event scroll(std::optional<double> dx, std::optional<double> dy) {
    Event e;
    e.kind = Kind::scroll;
    e.deltaX = dx;
    e.deltaY = dy;
    return e;
  }
};

}  // namespace tandrel::testing
