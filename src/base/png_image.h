#pragma once

#include <cstdint>

#include "base/bytes.h"

namespace tandrel::base {

// A drawn image as PNG bytes (8-bit grey, square).
struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes png;
  bool operator==(const PngImage&) const = default;
};

}  // namespace tandrel::base
