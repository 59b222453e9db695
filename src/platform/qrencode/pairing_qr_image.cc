/*
 * Encodes a link as a QR code, paints it into an 8-bit grey buffer and compresses that to PNG in
 * memory. makePairingQRImage owns the pixels and the row pointers, while writePng drives libpng,
 * which hands its output to appendToBytes piece by piece. A failure at either stage yields no
 * image.
 */
#include "platform/qrencode/pairing_qr_image.h"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <vector>

namespace tandrel::platform {

namespace {

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// libpng calls this repeatedly during a write; the io pointer is the `out` given to
// png_set_write_fn.
void appendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<base::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void flushNothing(png_structp) {}

// Writes grey rows to PNG. Only plain data lives between setjmp and the
// calls that may jump back, so no destructor is skipped.
bool writePng(std::uint32_t side, const std::vector<png_bytep>& rows, base::Bytes& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // With no error handler of our own, libpng reports an error by jumping back here with a nonzero
  // value. `out` may then hold part of a PNG, which the caller discards.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, appendToBytes, flushNothing);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<base::PngImage> makePairingQRImage(std::string_view link) {
  if (link.empty()) return std::nullopt;
  // encodeData keeps every byte in 8-bit mode; encodeString would switch modes.
  std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeData(
      static_cast<int>(link.size()), reinterpret_cast<const unsigned char*>(link.data()), 0, QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;

  const auto modules = static_cast<std::uint32_t>(code->width);
  const std::uint32_t border = kPairingQRBorderModules;
  const std::uint32_t scale = kPairingQRPixelsPerModule;
  // The smallest code, 21 modules wide, gives (21 + 8) * 8 = 232 pixels.
  const std::uint32_t side = (modules + 2 * border) * scale;

  // Starting from white means the border and the light modules need no painting.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 0xFF);
  for (std::uint32_t y = 0; y < modules; ++y) {
    for (std::uint32_t x = 0; x < modules; ++x) {
      if ((code->data[y * modules + x] & 1) == 0) continue;  // bit 0: dark module
      for (std::uint32_t dy = 0; dy < scale; ++dy) {
        // Module (0, 0) starts at pixel row 32 and column 32, just inside the border.
        std::uint8_t* row = pixels.data() + static_cast<std::size_t>((y + border) * scale + dy) * side;
        std::fill_n(row + (x + border) * scale, scale, std::uint8_t{0});
      }
    }
  }
  // The rows point into `pixels`, which must not be resized or freed until writePng returns.
  std::vector<png_bytep> rows(side);
  for (std::uint32_t y = 0; y < side; ++y) rows[y] = pixels.data() + static_cast<std::size_t>(y) * side;

  base::PngImage image{side, side, {}};
  if (!writePng(side, rows, image.png)) return std::nullopt;
  return image;
}

}  // namespace tandrel::platform
