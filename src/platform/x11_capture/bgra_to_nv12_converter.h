#pragma once

#include <cstdint>
#include <span>

#include "capture/pixel_buffer.h"
#include "platform/x11_capture/changed_area.h"

struct SwsContext;

namespace tandrel::platform::x11 {

// Converts 32-bit BGRX screen images to NV12, BT.709 limited range, scaled
// to the destination's size. One thread at a time; keeps its scaler between
// calls of the same sizes.
class BgraToNv12Converter {
 public:
  BgraToNv12Converter() = default;
  BgraToNv12Converter(const BgraToNv12Converter&) = delete;
  BgraToNv12Converter& operator=(const BgraToNv12Converter&) = delete;
  ~BgraToNv12Converter();

  // False when the library cannot convert these sizes.
  bool convert(const std::uint8_t* bgra, int stride, int width, int height, const capture::PixelBuffer& into);
  // An image that differs from the one `previous` holds only within
  // `changed` (even edges): copies `previous` (unless it is `into`) and
  // converts those parts.
  // False when only whole images convert (scaled or odd sizes).
  static bool convertChanged(const std::uint8_t* bgra, int stride, int width, int height,
                             std::span<const ImageRectangle> changed, const capture::PixelBuffer& previous,
                             const capture::PixelBuffer& into);

 private:
  SwsContext* context_ = nullptr;
};

}  // namespace tandrel::platform::x11
