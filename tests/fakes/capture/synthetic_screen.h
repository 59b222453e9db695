#pragma once

#include <cstdint>
#include <memory>

#include "capture/pixel_buffer.h"

namespace tandrel::testing {

// Draws screen-like NV12 frames: a desktop, a window of text that scrolls,
// a coloured title bar and a moving cursor. Deterministic per frame index,
// so an encoder and a reference encoder can be fed the same pictures.
class SyntheticScreen {
 public:
  SyntheticScreen(int width, int height);

  // Draws frame `index` into `into` (NV12, this screen's size).
  void draw(std::int64_t index, const capture::PixelBuffer& into) const;
  std::shared_ptr<capture::PixelBuffer> frame(std::int64_t index) const;

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_;
  int height_;
};

}  // namespace tandrel::testing
