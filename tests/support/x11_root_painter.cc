/*
 * Computes the pattern pixel by pixel on the client and sends it to the root window in horizontal
 * strips, through a single reused buffer.
 */
#include "support/x11_root_painter.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tandrel::testing {

void paintRoot(xcb_connection_t* c, std::uint32_t root, int left, int top, int width, int height,
               const Pattern& pattern) {
  // Strips keep each request well under the server's request size.
  constexpr int kRows = 32;
  std::vector<std::uint32_t> strip(static_cast<std::size_t>(width) * kRows);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, root, 0, nullptr);
  for (int y = 0; y < height; y += kRows) {
    // The last strip may be shorter: a height of 70 gives strips of 32, 32 and 6 rows.
    const int rows = std::min(kRows, height - y);
    for (int row = 0; row < rows; ++row) {
      for (int x = 0; x < width; ++x) {
        strip[static_cast<std::size_t>(row * width + x)] = pattern(left + x, top + y + row);
      }
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, gc, static_cast<std::uint16_t>(width),
                  static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(left), static_cast<std::int16_t>(top + y),
                  0, 24, static_cast<std::uint32_t>(rows * width * 4), reinterpret_cast<const std::uint8_t*>(strip.data()));
  }
  xcb_free_gc(c, gc);
  // The server handles one connection's requests in order, so this reply comes only after the
  // strips were processed; waiting for it also flushes them.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace tandrel::testing
