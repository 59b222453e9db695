#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tandrel::platform::xkb {

// The XKB key name (as in the evdev keycodes, e.g. "AC01") of a device key
// code. Device key codes are positional, so the name is the key at that
// place whatever the layout; none for keys X has no key for (fn).
std::optional<std::string_view> xkbKeyNameForDeviceKeyCode(std::uint16_t keyCode);

}  // namespace tandrel::platform::xkb
