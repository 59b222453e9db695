/*
 * Builds images over raw plane pointers paired with an owner pointer; allocate() makes one byte
 * vector, carves the planes out of it and passes the vector as that owner.
 */
#include "capture/pixel_buffer.h"

namespace tandrel::capture {

// Copies only pointers and strides, not pixels.
PixelBuffer::PixelBuffer(PixelFormat format, int width, int height, std::array<Plane, 3> planes,
                         std::shared_ptr<void> keepAlive)
    : format_(format),
      width_(width),
      height_(height),
      planes_(planes),
      keepAlive_(std::move(keepAlive)) {}

std::shared_ptr<PixelBuffer> PixelBuffer::allocate(PixelFormat format, int width, int height) {
  const std::ptrdiff_t lumaStride = width;
  // Rounded up so odd sizes keep their last column and row: 5 by 3 gives 3 by 2 chroma samples, 15
  // + 2 * 6 = 27 bytes, and in I420 Cb starts at 15 and Cr at 21.
  const std::ptrdiff_t chromaWidth = (width + 1) / 2;
  const std::ptrdiff_t chromaRows = (height + 1) / 2;
  const std::ptrdiff_t lumaSize = lumaStride * height;
  auto storage = std::make_shared<std::vector<std::uint8_t>>(
      static_cast<std::size_t>(lumaSize + 2 * chromaWidth * chromaRows));
  std::uint8_t* base = storage->data();
  std::array<Plane, 3> planes{};
  planes[0] = {base, lumaStride};
  if (format == PixelFormat::nv12) {
    planes[1] = {base + lumaSize, 2 * chromaWidth};
  } else {
    planes[1] = {base + lumaSize, chromaWidth};
    planes[2] = {base + lumaSize + chromaWidth * chromaRows, chromaWidth};
  }
  return std::make_shared<PixelBuffer>(format, width, height, planes, std::move(storage));
}

}  // namespace tandrel::capture
