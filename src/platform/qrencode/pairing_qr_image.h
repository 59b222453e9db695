#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace tandrel::platform {

// A drawn image as PNG bytes (8-bit grey, square).
struct PngImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Bytes png;
  bool operator==(const PngImage&) const = default;
};

inline constexpr int kPairingQRBorderModules = 4;
inline constexpr int kPairingQRPixelsPerModule = 8;

// The QR code of `link`'s UTF-8 bytes (byte mode, error correction level M)
// with a white border of 4 modules, each module 8 x 8 pixels, so the side is
// 8 x (modules + 8) pixels. Nothing when no code can be made (empty or too
// long a link) or the image cannot be written. Any thread.
std::optional<PngImage> makePairingQRImage(std::string_view link);

}  // namespace tandrel::platform
