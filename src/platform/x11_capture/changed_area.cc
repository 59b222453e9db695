/*
 * Collects changed rectangles, clipped and widened to even edges, until their number or summed
 * size makes it fall back to the whole image.
 */
#include "platform/x11_capture/changed_area.h"

#include <algorithm>

namespace tandrel::platform::x11 {

void ChangedArea::add(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
  if (whole_) return;
  // Down to an even left and top edge, up to an even right and bottom one.
  const std::int64_t left = std::max<std::int64_t>(0, x) & ~std::int64_t{1};
  const std::int64_t top = std::max<std::int64_t>(0, y) & ~std::int64_t{1};
  // The image edge wins over the rounding, so an odd width keeps an odd right edge; x 3 with width
  // 4 spans 2 to 8.
  const std::int64_t right = std::min<std::int64_t>(width_, (x + width + 1) & ~std::int64_t{1});
  const std::int64_t bottom = std::min<std::int64_t>(height_, (y + height + 1) & ~std::int64_t{1});
  if (width <= 0 || height <= 0 || left >= right || top >= bottom) return;
  rectangles_.push_back({static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
                         static_cast<int>(bottom - top)});
  // Overlaps count twice, since each piece takes its own room in the shared image.
  pixels_ += (right - left) * (bottom - top);
  if (rectangles_.size() > kMaximumRectangles ||
      pixels_ * kMaximumShareDivisor > static_cast<std::int64_t>(width_) * height_) {
    addWhole();
  }
}

void ChangedArea::addWhole() {
  whole_ = true;
  rectangles_.clear();
  pixels_ = 0;
}

void ChangedArea::clear() {
  whole_ = false;
  rectangles_.clear();
  pixels_ = 0;
}

}  // namespace tandrel::platform::x11
