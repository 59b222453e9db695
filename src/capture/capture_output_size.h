#pragma once

#include <cstdint>
#include <optional>

#include "capture/screen_capture_source.h"

namespace tandrel::capture {

// The pixel size a stream delivers and the encoder encodes.
struct ScreenCaptureVideoDimensions {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const ScreenCaptureVideoDimensions&) const = default;
};

inline constexpr std::int64_t kCaptureMaximumWidth = 4096;
inline constexpr std::int64_t kCaptureMaximumHeight = 2304;
inline constexpr std::int64_t kCaptureMinimumDimension = 64;

// The output size of a display of `displayWidth` x `displayHeight` under
// optional maxima: capped at 4096x2304, never upscaled, one scale for both
// sides (computed in double precision), even, at least 64.
ScreenCaptureVideoDimensions captureOutputSize(std::int64_t displayWidth, std::int64_t displayHeight,
                                               std::optional<std::int64_t> maximumWidth,
                                               std::optional<std::int64_t> maximumHeight);

// The stream configuration for that output: 1/fps, three buffers, NV12,
// cursor shown, scaled when the output differs from the display's size.
ScreenCaptureStreamConfiguration captureStreamConfiguration(ScreenCaptureVideoDimensions output,
                                                            std::int64_t framesPerSecond,
                                                            std::int64_t displayWidth,
                                                            std::int64_t displayHeight);

}  // namespace tandrel::capture
