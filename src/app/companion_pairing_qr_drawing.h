#pragma once

#include "app/companion_pairing_qr_content.h"
#include "base/png_image.h"

namespace tandrel::app {

// A drawn pairing QR code: exists only when drawing succeeded, and its image
// always shows `content.link`.
struct CompanionPairingQRDrawing {
  CompanionPairingQRContent content;
  base::PngImage image;

  bool operator==(const CompanionPairingQRDrawing&) const = default;
};

}  // namespace tandrel::app
