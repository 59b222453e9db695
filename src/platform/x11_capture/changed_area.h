#pragma once

#include <cstdint>
#include <vector>

namespace tandrel::platform::x11 {

// A rectangle of a monitor image, in pixels from its top-left corner.
struct ImageRectangle {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ImageRectangle&) const = default;
};

// What of a monitor image has to be read again: rectangles clipped to the
// image with their edges widened to even pixels (NV12 chroma covers 2x2
// blocks), or the whole image once they are many or cover much of it, when
// one read of everything costs less than the pieces. Rectangles may overlap.
class ChangedArea {
 public:
  ChangedArea() = default;
  ChangedArea(int width, int height) : width_(width), height_(height) {}

  // In image coordinates; what lies outside the image is left out.
  void add(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height);
  void addWhole();
  void clear();

  bool isEmpty() const { return !whole_ && rectangles_.empty(); }
  bool isWhole() const { return whole_; }
  // Empty when whole.
  const std::vector<ImageRectangle>& rectangles() const { return rectangles_; }

  // Rectangles beyond this many, or more than this share of the image's
  // pixels, make the area whole; the pieces then fit in half an image.
  static constexpr std::size_t kMaximumRectangles = 16;
  static constexpr int kMaximumShareDivisor = 2;

 private:
  int width_ = 0;
  int height_ = 0;
  bool whole_ = false;
  std::int64_t pixels_ = 0;
  std::vector<ImageRectangle> rectangles_;
};

}  // namespace tandrel::platform::x11
