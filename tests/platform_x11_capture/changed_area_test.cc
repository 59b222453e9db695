/*
 * Adds rectangles to a ChangedArea and checks which it keeps, and when it gives up the list and
 * counts as the whole image.
 */
#include "platform/x11_capture/changed_area.h"

#include <gtest/gtest.h>

#include <vector>

namespace tandrel::platform::x11 {
namespace {

// Rectangles in image coordinates on a 100x60 image.
TEST(ChangedArea, ClipsToTheImageWidensToEvenEdgesAndTurnsWholeWhenLarge) {
  struct Rectangle {
    std::int64_t x, y, width, height;
  };
  struct Case {
    const char* name;
    std::vector<Rectangle> added;
    bool whole;
    std::vector<ImageRectangle> expected;
  };
  // Widening follows clipping: -5 to 5 is cut to 0 to 5, then grows to 0 to 6. Half of the image
  // is 3000 pixels, exactly 50x60, so four more tip it over.
  const Case cases[] = {
      {"even edges stay", {{10, 20, 30, 8}}, false, {{10, 20, 30, 8}}},
      {"odd edges widen", {{11, 21, 3, 1}}, false, {{10, 20, 4, 2}}},
      {"clipped at the top left", {{-5, -3, 10, 10}}, false, {{0, 0, 6, 8}}},
      {"clipped at the bottom right", {{95, 55, 20, 20}}, false, {{94, 54, 6, 6}}},
      {"outside or empty is left out", {{100, 0, 5, 5}, {0, -9, 5, 9}, {10, 10, 0, 4}}, false, {}},
      {"up to half the image", {{0, 0, 50, 60}}, false, {{0, 0, 50, 60}}},
      {"more than half", {{0, 0, 50, 60}, {60, 0, 2, 2}}, true, {}},
      {"too many pieces", std::vector<Rectangle>(ChangedArea::kMaximumRectangles + 1, {0, 0, 2, 2}), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedArea area(100, 60);
    for (const Rectangle& r : c.added) area.add(r.x, r.y, r.width, r.height);
    EXPECT_EQ(area.isWhole(), c.whole);
    EXPECT_EQ(area.rectangles(), c.expected);
    // A whole area lists no rectangles either, so an empty list alone does not mean that nothing
    // changed.
    EXPECT_EQ(area.isEmpty(), !c.whole && c.expected.empty());
    // Clearing must also undo the whole state.
    area.clear();
    EXPECT_TRUE(area.isEmpty());
  }
}

}  // namespace
}  // namespace tandrel::platform::x11
