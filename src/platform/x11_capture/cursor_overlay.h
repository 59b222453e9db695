#pragma once

#include <cstdint>
#include <vector>

namespace tandrel::platform::x11 {

// A cursor image as the X server reports it: premultiplied ARGB pixels and
// its top-left corner in root coordinates (position minus hotspot).
struct CursorImage {
  std::int64_t left = 0;
  std::int64_t top = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};

// Blends `cursor` over a BGRX image whose top-left pixel is at (`originX`,
// `originY`) on the root; the parts outside the image are skipped.
void drawCursor(const CursorImage& cursor, std::int64_t originX, std::int64_t originY, std::uint8_t* bgra,
                int stride, int width, int height);

}  // namespace tandrel::platform::x11
