#include "platform/x11_capture/bgra_to_nv12_converter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tandrel::platform::x11 {

BgraToNv12Converter::~BgraToNv12Converter() { sws_freeContext(context_); }

bool BgraToNv12Converter::convert(const std::uint8_t* bgra, int stride, int width, int height,
                                  const capture::PixelBuffer& into) {
  if (into.format() != capture::PixelFormat::nv12) return false;
  const bool scales = width != into.width() || height != into.height();
  // Bilinear keeps text legible when a display is scaled down; at the same
  // size the scaler only converts.
  const int flags = scales ? SWS_BILINEAR : SWS_POINT;
  context_ = sws_getCachedContext(context_, width, height, AV_PIX_FMT_BGR0, into.width(), into.height(),
                                  AV_PIX_FMT_NV12, flags, nullptr, nullptr, nullptr);
  if (context_ == nullptr) return false;
  // Screen pixels are full-range RGB; the encoder is told BT.709 limited.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const std::uint8_t* const source[4] = {bgra, nullptr, nullptr, nullptr};
  const int sourceStride[4] = {stride, 0, 0, 0};
  std::uint8_t* const destination[4] = {into.plane(0).data, into.plane(1).data, nullptr, nullptr};
  const int destinationStride[4] = {static_cast<int>(into.plane(0).stride), static_cast<int>(into.plane(1).stride),
                                    0, 0};
  return sws_scale(context_, source, sourceStride, 0, height, destination, destinationStride) > 0;
}

}  // namespace tandrel::platform::x11
