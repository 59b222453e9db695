#pragma once

#include <cstdint>

#include "capture/pixel_buffer.h"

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

 private:
  SwsContext* context_ = nullptr;
};

}  // namespace tandrel::platform::x11
