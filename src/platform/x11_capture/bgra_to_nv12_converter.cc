/*
 * Converts 32-bit BGRA pixels to NV12 by one of two paths. Equal, even sizes go through an integer
 * loop over 2x2 blocks; other sizes go to swscale, whose context is kept between calls.
 * convertChanged builds a frame by copying an earlier one and reconverting just the changed areas,
 * and it refuses sizes the integer loop cannot take. Both paths target BT.709 limited range.
 */
#include "platform/x11_capture/bgra_to_nv12_converter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tandrel::platform::x11 {
namespace {

// BT.709 limited range from full-range RGB, in 16-bit fixed point.
constexpr int fixed(double value) { return static_cast<int>(value * 65536.0 + (value < 0 ? -0.5 : 0.5)); }
// These add up to 56284, so white gives (16 << 16) + 255 * 56284 + kHalf, which shifts down to
// 235, while black gives 16.
constexpr int kYR = fixed(0.2126 * 219 / 255), kYG = fixed(0.7152 * 219 / 255), kYB = fixed(0.0722 * 219 / 255);
// The U factors sum to 0 and the V factors to -1, so a grey of any brightness rounds to 128.
constexpr int kUR = fixed(-0.1146 * 224 / 255), kUG = fixed(-0.3854 * 224 / 255), kUB = fixed(0.5 * 224 / 255);
constexpr int kVR = fixed(0.5 * 224 / 255), kVG = fixed(-0.4542 * 224 / 255), kVB = fixed(-0.0458 * 224 / 255);
constexpr int kHalf = 1 << 15;

std::uint8_t luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>(((16 << 16) + kYR * p[2] + kYG * p[1] + kYB * p[0] + kHalf) >> 16);
}

// The same-size case, which swscale serves through its general scaler at
// several times the cost: two rows at a time, chroma from each 2x2 block's
// mean (centre siting); `area` has even edges.
void convertEvenArea(const std::uint8_t* bgra, int stride, const ImageRectangle& area, const capture::PixelBuffer& into) {
  const capture::PixelBuffer::Plane lumaPlane = into.plane(0);
  const capture::PixelBuffer::Plane chromaPlane = into.plane(1);
  // Each pass also touches row y + 1, so the area must lie wholly inside the picture.
  for (int y = area.y; y < area.y + area.height; y += 2) {
    const std::uint8_t* top = bgra + static_cast<std::ptrdiff_t>(y) * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* lumaTop = lumaPlane.data + static_cast<std::ptrdiff_t>(y) * lumaPlane.stride;
    std::uint8_t* lumaBottom = lumaTop + lumaPlane.stride;
    // One chroma row serves two luma rows. A U,V byte pair serves two pixels, so x doubles as the
    // byte offset: x = 6 is pair 3, bytes 6 and 7.
    std::uint8_t* chroma = chromaPlane.data + static_cast<std::ptrdiff_t>(y / 2) * chromaPlane.stride;
    for (int x = area.x; x < area.x + area.width; x += 2) {
      const std::uint8_t* a = top + x * 4;
      const std::uint8_t* b = bottom + x * 4;
      lumaTop[x] = luma(a);
      lumaTop[x + 1] = luma(a + 4);
      lumaBottom[x] = luma(b);
      lumaBottom[x + 1] = luma(b + 4);
      const int blue = a[0] + a[4] + b[0] + b[4];
      const int green = a[1] + a[5] + b[1] + b[5];
      const int red = a[2] + a[6] + b[2] + b[6];
      // Sums of four: the coefficients' shift takes two more bits.
      chroma[x] = static_cast<std::uint8_t>(((128 << 18) + kUR * red + kUG * green + kUB * blue + (1 << 17)) >> 18);
      // A pure red block sums to 1020 and yields 240, pure cyan 16; no clamp is needed between
      // those extremes.
      chroma[x + 1] = static_cast<std::uint8_t>(((128 << 18) + kVR * red + kVG * green + kVB * blue + (1 << 17)) >> 18);
    }
  }
}

// An odd width or height fails because the block loop would run one pixel past the edge.
bool convertsInPlace(int width, int height, const capture::PixelBuffer& into) {
  return into.format() == capture::PixelFormat::nv12 && width == into.width() && height == into.height() &&
         width % 2 == 0 && height % 2 == 0;
}

}  // namespace

BgraToNv12Converter::~BgraToNv12Converter() { sws_freeContext(context_); }

bool BgraToNv12Converter::convert(const std::uint8_t* bgra, int stride, int width, int height,
                                  const capture::PixelBuffer& into) {
  if (into.format() != capture::PixelFormat::nv12) return false;
  if (convertsInPlace(width, height, into)) {
    convertEvenArea(bgra, stride, {0, 0, width, height}, into);
    return true;
  }
  const bool scales = width != into.width() || height != into.height();
  // Bilinear keeps text legible when a display is scaled down; at the same
  // (odd) size the scaler only converts.
  const int flags = scales ? SWS_BILINEAR : SWS_POINT;
  // Reuses the context while sizes and flags match, else frees it and returns another, so the
  // result must replace context_. A null stored on failure is harmless to the destructor.
  context_ = sws_getCachedContext(context_, width, height, AV_PIX_FMT_BGR0, into.width(), into.height(),
                                  AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr);
  if (context_ == nullptr) return false;
  // Screen pixels are full-range RGB; the encoder is told BT.709 limited.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // The 1 marks the source as full range, the 0 after the second table the output as limited; the
  // last three values leave brightness, contrast and saturation unchanged.
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* const source[4] = {bgra, nullptr, nullptr, nullptr};
  const int sourceStride[4] = {stride, 0, 0, 0};
  std::uint8_t* const destination[4] = {into.plane(0).data, into.plane(1).data, nullptr, nullptr};
  const int destinationStride[4] = {static_cast<int>(into.plane(0).stride), static_cast<int>(into.plane(1).stride),
                                    0, 0};
  return sws_scale(context_, source, sourceStride, 0, height, destination, destinationStride) > 0;
}

bool BgraToNv12Converter::convertChanged(const std::uint8_t* bgra, int stride, int width, int height,
                                         std::span<const ImageRectangle> changed,
                                         const capture::PixelBuffer& previous, const capture::PixelBuffer& into) {
  // Refusal comes before any write, so `into` is untouched on false.
  if (!convertsInPlace(width, height, into) || previous.format() != into.format() ||
      previous.width() != width || previous.height() != height) {
    return false;
  }
  const int rows[2] = {height, into.chromaHeight()};
  // When both are the same buffer, it already holds the old picture and nothing is copied.
  for (int index = 0; index < 2 && &previous != &into; ++index) {
    const capture::PixelBuffer::Plane from = previous.plane(index);
    const capture::PixelBuffer::Plane to = into.plane(index);
    if (from.stride == to.stride) {
      std::memcpy(to.data, from.data, static_cast<std::size_t>(from.stride * rows[index]));
      continue;
    }
    const auto length = static_cast<std::size_t>(std::min(from.stride, to.stride));
    for (int row = 0; row < rows[index]; ++row) {
      std::memcpy(to.data + row * to.stride, from.data + row * from.stride, length);
    }
  }
  // Must follow the copy, which would otherwise put old pixels back over the new ones; with no
  // areas the result is the previous picture.
  for (const ImageRectangle& area : changed) convertEvenArea(bgra, stride, area, into);
  return true;
}

}  // namespace tandrel::platform::x11
