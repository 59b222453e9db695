#pragma once

#include <cstdint>
#include <string>

namespace tandrel::testing {

// Locks the core keyboard of the X display to `group`, as a layout
// switcher does. Blocks until the server has applied it.
bool lockKeyboardGroup(const std::string& display, std::uint8_t group);

}  // namespace tandrel::testing
