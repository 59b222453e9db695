/*
 * Computes every pixel from its position, the screen size and the frame index, which is what makes
 * frames repeatable. frame() allocates a buffer and hands it to draw(), which fills the luma plane
 * and then the half-size chroma plane. Text comes from hashing each character cell's column and
 * line, so a glyph keeps its shape as it scrolls.
 */
#include "fakes/capture/synthetic_screen.h"

#include <algorithm>
#include <cstring>

namespace tandrel::testing {
namespace {

std::uint32_t mix(std::uint32_t value) {
  value ^= value >> 16;
  value *= 0x7feb352dU;
  value ^= value >> 15;
  value *= 0x846ca68bU;
  value ^= value >> 16;
  return value;
}

constexpr int kCellWidth = 7;
constexpr int kCellHeight = 14;

// A glyph-like pattern: most cells hold a "character" of a few strokes.
bool inkAt(int column, int line, int x, int y) {
  const std::uint32_t cell = mix(static_cast<std::uint32_t>(column) * 7919U ^
                                 static_cast<std::uint32_t>(line) * 104729U);
  if ((cell & 7U) == 0 || (line % 5) == 4) return false;  // spaces, paragraph gaps
  // Keeps ink to columns 1 to 5 and rows 3 to 11 of the cell; the rest is letter and line spacing.
  if (x == 0 || x >= 6 || y < 3 || y >= 12) return false;
  const std::uint32_t strokes = cell >> 3;
  // Nine rows fall into three bands of five columns, so each bit paints a mark three pixels tall.
  // The index runs from 0 at x 1, y 3 to 14 at x 5, y 11.
  const int bit = (y - 3) / 3 * 5 + (x - 1);
  return ((strokes >> (bit % 29)) & 1U) != 0;
}

}  // namespace

SyntheticScreen::SyntheticScreen(int width, int height) : width_(width), height_(height) {}

std::shared_ptr<capture::PixelBuffer> SyntheticScreen::frame(std::int64_t index) const {
  auto buffer = capture::PixelBuffer::allocate(capture::PixelFormat::nv12, width_, height_);
  draw(index, *buffer);
  return buffer;
}

void SyntheticScreen::draw(std::int64_t index, const capture::PixelBuffer& into) const {
  const capture::PixelBuffer::Plane& luma = into.plane(0);
  const capture::PixelBuffer::Plane& chroma = into.plane(1);
  const int windowLeft = width_ / 8;
  const int windowTop = height_ / 8;
  const int windowRight = width_ - width_ / 8;
  const int windowBottom = height_ - height_ / 10;
  const int titleBottom = windowTop + std::max(8, height_ / 30);
  // Scrolls two pixels a frame, pausing now and then as a reader would.
  const auto scroll = static_cast<int>((index / 40) * 60 + std::min<std::int64_t>(index % 40, 30) * 2);
  // The cursor wraps before the edge: at width 1920, frame 200 gives 2200 % 1904 = 296. max()
  // avoids a modulo by zero on screens 16 pixels wide or less.
  const int cursorX = static_cast<int>((index * 11) % std::max(1, width_ - 16));
  const int cursorY = static_cast<int>((index * 5) % std::max(1, height_ - 16));

  for (int y = 0; y < height_; ++y) {
    std::uint8_t* row = luma.data + y * luma.stride;
    const bool inWindowRows = y >= windowTop && y < windowBottom;
    for (int x = 0; x < width_; ++x) {
      std::uint8_t value;
      if (!inWindowRows || x < windowLeft || x >= windowRight) {
        value = static_cast<std::uint8_t>(60 + ((x + y) >> 5) % 24);  // desktop gradient
      } else if (y < titleBottom) {
        value = 90;
      } else {
        // Scroll is 60 from frame 30 through frame 40 and 62 at frame 41, so the text rests and
        // then moves on without a jump.
        const int docY = y - titleBottom + scroll;
        const int docX = x - windowLeft;
        value = inkAt(docX / kCellWidth, docY / kCellHeight, docX % kCellWidth,
                      docY % kCellHeight)
                    ? 40
                    : 235;
      }
      // Drawn over everything else. The last test cuts the box to a triangle: five rows down, six
      // pixels are dark.
      if (x >= cursorX && x < cursorX + 12 && y >= cursorY && y < cursorY + 16 &&
          x - cursorX <= y - cursorY) {
        value = 16;
      }
      row[x] = value;
    }
  }
  for (int y = 0; y < into.chromaHeight(); ++y) {
    std::uint8_t* row = chroma.data + y * chroma.stride;
    const int lumaY = y * 2;
    const bool title = lumaY >= windowTop && lumaY < titleBottom;
    // Rounds up so an odd width keeps its last column: width 5 needs three Cb/Cr pairs.
    for (int x = 0; x < (width_ + 1) / 2; ++x) {
      const int lumaX = x * 2;
      const bool inTitle = title && lumaX >= windowLeft && lumaX < windowRight;
      row[2 * x] = inTitle ? 160 : 128;      // Cb
      row[2 * x + 1] = inTitle ? 100 : 128;  // Cr
    }
  }
}

}  // namespace tandrel::testing
