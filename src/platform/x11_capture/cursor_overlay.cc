/*
 * Blends a premultiplied cursor into a BGRX image in place, clipping the row and column ranges
 * first so the loops need no bounds checks.
 */
#include "platform/x11_capture/cursor_overlay.h"

#include <algorithm>

namespace tandrel::platform::x11 {

void drawCursor(const CursorImage& cursor, std::int64_t originX, std::int64_t originY, std::uint8_t* bgra,
                int stride, int width, int height) {
  const std::int64_t left = cursor.left - originX;
  const std::int64_t top = cursor.top - originY;
  // A cursor 3 pixels above the image starts at its row 3; one wholly outside gives an empty range
  // and draws nothing.
  const std::int64_t firstRow = std::max<std::int64_t>(0, -top);
  const std::int64_t lastRow = std::min<std::int64_t>(cursor.height, height - top);
  const std::int64_t firstColumn = std::max<std::int64_t>(0, -left);
  const std::int64_t lastColumn = std::min<std::int64_t>(cursor.width, width - left);
  for (std::int64_t row = firstRow; row < lastRow; ++row) {
    std::uint8_t* line = bgra + (top + row) * stride;
    const std::uint32_t* source = cursor.pixels.data() + row * cursor.width;
    for (std::int64_t column = firstColumn; column < lastColumn; ++column) {
      const std::uint32_t argb = source[column];
      const std::uint32_t alpha = argb >> 24;
      if (alpha == 0) continue;
      std::uint8_t* pixel = line + (left + column) * 4;
      const std::uint32_t keep = 255 - alpha;
      // Premultiplied: destination = source + destination x (1 - alpha).
      for (int channel = 0; channel < 3; ++channel) {
        // Channel 0 is the low byte, blue, as in BGRX; the fourth byte stays untouched.
        const std::uint32_t value = (argb >> (8 * channel)) & 0xFF;
        // Adding 127 rounds to nearest: alpha 128 and value 64 over 200 give 64 + 100 = 164.
        pixel[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, value + (pixel[channel] * keep + 127) / 255));
      }
    }
  }
}

}  // namespace tandrel::platform::x11
