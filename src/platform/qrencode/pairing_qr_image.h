#pragma once

#include <optional>
#include <string_view>

#include "base/png_image.h"

namespace tandrel::platform {

inline constexpr int kPairingQRBorderModules = 4;
inline constexpr int kPairingQRPixelsPerModule = 8;

// The QR code of `link`'s UTF-8 bytes (byte mode, error correction level M)
// with a white border of 4 modules, each module 8 x 8 pixels, so the side is
// 8 x (modules + 8) pixels. Nothing when no code can be made (empty or too
// long a link) or the image cannot be written. Any thread.
std::optional<base::PngImage> makePairingQRImage(std::string_view link);

}  // namespace tandrel::platform
