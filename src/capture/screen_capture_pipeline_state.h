#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "capture/capture_display_descriptor.h"

namespace tandrel::capture {

struct ScreenCapturePipelineIdle {
  bool operator==(const ScreenCapturePipelineIdle&) const = default;
};
struct ScreenCapturePipelinePreparing {
  bool operator==(const ScreenCapturePipelinePreparing&) const = default;
};
struct ScreenCapturePipelineCapturing {
  CaptureDisplayDescriptor display;
  bool operator==(const ScreenCapturePipelineCapturing&) const = default;
};
struct ScreenCapturePipelineFailed {
  std::string message;
  bool operator==(const ScreenCapturePipelineFailed&) const = default;
};
// idle: no capture; preparing: a start or recovery runs; capturing: frames
// flow from that display; failed: the last start or capture failed.
using ScreenCapturePipelineState = std::variant<ScreenCapturePipelineIdle, ScreenCapturePipelinePreparing,
                                                ScreenCapturePipelineCapturing, ScreenCapturePipelineFailed>;

// What a start asks for, and what a recovery starts again with.
struct ScreenCaptureResumeConfiguration {
  std::optional<std::uint32_t> displayID;  // none: the first display listed
  std::int64_t framesPerSecond = 0;
  std::int64_t bitrate = 0;  // bits per second
  std::optional<std::int64_t> maximumWidth;
  std::optional<std::int64_t> maximumHeight;
  bool operator==(const ScreenCaptureResumeConfiguration&) const = default;
};

}  // namespace tandrel::capture
