#pragma once

#include <cstdint>
#include <functional>

struct xcb_connection_t;

namespace tandrel::testing {

using Pattern = std::function<std::uint32_t(int x, int y)>;  // 0x00RRGGBB at root (x, y)

// Draws `pattern` over a rectangle of a 24-bit root window and waits until
// the server has drawn it.
void paintRoot(xcb_connection_t* connection, std::uint32_t root, int left, int top, int width, int height,
               const Pattern& pattern);

}  // namespace tandrel::testing
