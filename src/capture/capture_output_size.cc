/*
 * Works out the pixel size for capturing a display and fills in the stream settings for a given
 * size. The caps are settled for each side first, then one scale fits both sides, and rounding to
 * even numbers comes last.
 */
#include "capture/capture_output_size.h"

#include <algorithm>
#include <cmath>

namespace tandrel::capture {

ScreenCaptureVideoDimensions captureOutputSize(std::int64_t displayWidth, std::int64_t displayHeight,
                                               std::optional<std::int64_t> maximumWidth,
                                               std::optional<std::int64_t> maximumHeight) {
  // The floor of 64 is applied to the requested maximum before the hard cap, so a maximum of 0 or
  // less counts as 64.
  const std::int64_t widthCap =
      std::min(kCaptureMaximumWidth, std::max(kCaptureMinimumDimension, maximumWidth.value_or(displayWidth)));
  const std::int64_t heightCap =
      std::min(kCaptureMaximumHeight, std::max(kCaptureMinimumDimension, maximumHeight.value_or(displayHeight)));
  const double dw = static_cast<double>(displayWidth);
  const double dh = static_cast<double>(displayHeight);
  // A zero-sized display gives an infinite ratio here, so scale 1 and the
  // floor of 64: no division trap in double arithmetic.
  const double scale =
      std::min(std::min(static_cast<double>(widthCap) / dw, 1.0), static_cast<double>(heightCap) / dh);
  // Halving, flooring and doubling rounds down to an even number: 2560x1440 with a maximum width
  // of 1000 has scale 0.390625, and the height of 562.5 becomes 562.
  auto side = [scale](double length) {
    const double halved = std::floor(length * scale * 0.5);
    // The floor works on each side alone, so a very flat display loses its aspect ratio: 4096x100
    // at a maximum width of 1024 gives 1024x64, not 1024x24.
    return std::max(kCaptureMinimumDimension, 2 * static_cast<std::int64_t>(halved));
  };
  return {side(dw), side(dh)};
}

ScreenCaptureStreamConfiguration captureStreamConfiguration(ScreenCaptureVideoDimensions output,
                                                            std::int64_t framesPerSecond,
                                                            std::int64_t displayWidth,
                                                            std::int64_t displayHeight) {
  ScreenCaptureStreamConfiguration configuration;
  configuration.width = output.width;
  configuration.height = output.height;
  configuration.framesPerSecond = framesPerSecond;
  configuration.queueDepth = 3;
  configuration.pixelFormat = PixelFormat::nv12;
  configuration.showsCursor = true;
  configuration.scalesToFit = output.width != displayWidth || output.height != displayHeight;
  return configuration;
}

}  // namespace tandrel::capture
