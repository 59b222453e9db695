#include "platform/x11_capture/cursor_overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tandrel::platform::x11 {
namespace {

// A 4x4 image of grey 100 on a monitor at (10, 20); a 2x2 cursor of opaque
// white, half-transparent black (premultiplied: 0x80000000) and clear.
TEST(CursorOverlay, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
  const CursorImage cursor{0, 0, 2, 2, {0xFFFFFFFF, 0x80000000, 0x00000000, 0xFFFFFFFF}};
  struct Case {
    const char* name;
    std::int64_t left, top;  // root position of the cursor's corner
    std::vector<std::pair<int, int>> white, half;  // image pixels expected
  };
  const Case cases[] = {
      {"inside", 11, 21, {{1, 1}, {2, 2}}, {{2, 1}}},
      {"over the top-left corner", 9, 19, {{0, 0}}, {}},
      {"over the bottom-right corner", 13, 23, {{3, 3}}, {}},
      {"off the image", 30, 30, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image(4 * 4 * 4, 100);
    CursorImage placed = cursor;
    placed.left = c.left;
    placed.top = c.top;
    drawCursor(placed, 10, 20, image.data(), 16, 4, 4);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const std::uint8_t blue = image[static_cast<std::size_t>(y * 16 + x * 4)];
        const std::pair<int, int> at{x, y};
        int expected = 100;
        if (std::find(c.white.begin(), c.white.end(), at) != c.white.end()) expected = 255;
        if (std::find(c.half.begin(), c.half.end(), at) != c.half.end()) expected = 50;  // 100 x (1 - 128/255)
        EXPECT_NEAR(blue, expected, 1) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace tandrel::platform::x11
