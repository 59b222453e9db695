#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/published.h"
#include "capture/capture_display_descriptor.h"
#include "capture/h264_encoded_frame.h"
#include "capture/screen_capture_pipeline_state.h"
#include "protocol/companion_request_id.h"

namespace tandrel::runtime {

// The capture pipeline's own records, as the runtime reads them.
using capture::CaptureDisplayDescriptor;
using capture::ScreenCapturePipelineCapturing;
using capture::ScreenCapturePipelineFailed;
using capture::ScreenCapturePipelineIdle;
using capture::ScreenCapturePipelinePreparing;
using capture::ScreenCapturePipelineState;

// Why a start, a reconfiguration or a display listing failed: the text the
// device is shown, and whether it was a refused screen-recording access
// (the runtime answers that one with a fixed text).
struct ScreenCaptureFailure {
  std::string description;
  bool isScreenRecordingDenied = false;
  bool isOperationSuperseded = false;
};

// What a start asks for.
using ScreenCaptureStartRequest = capture::ScreenCaptureResumeConfiguration;

struct ScreenCaptureReconfiguration {
  std::int64_t framesPerSecond = 0;
  std::int64_t bitrate = 0;
  std::optional<std::int64_t> maximumWidth;
  std::optional<std::int64_t> maximumHeight;
};

// What the runtime uses of the screen capture pipeline. Called on the
// runtime's main executor; completions run there too, except the encoded
// frame handler, which runs on the encoder's delivery queue.
class ScreenCapturePipeline {
 public:
  using Completion = std::function<void()>;
  // Empty on success.
  using ResultCompletion = std::function<void(std::optional<ScreenCaptureFailure>)>;
  using DisplaysCompletion =
      std::function<void(std::variant<std::vector<CaptureDisplayDescriptor>, ScreenCaptureFailure>)>;
  // Receives each encoded frame with a completion it must call exactly
  // once, when the frame was handed on or dropped.
  using EncodedFrameHandler = std::function<void(capture::H264EncodedFrame frame, Completion completion)>;
  using FailureHandler = std::function<void(const std::string& text)>;

  virtual ~ScreenCapturePipeline() = default;

  // Replaces any running capture with one of the requested display and
  // completes once frames flow (state capturing), or with the failure.
  virtual void start(ScreenCaptureStartRequest request, ResultCompletion completion) = 0;

  // Stops the display stream and the encoder and returns to idle; never
  // fails. `completion` runs once, when that is done.
  virtual void stop(Completion completion) = 0;

  // New rate, bitrate and size cap for the running capture, without a new
  // stream. Fails as superseded when no capture runs.
  virtual void reconfigureInPlace(ScreenCaptureReconfiguration configuration, ResultCompletion completion) = 0;

  // The displays that can be captured now, primary first.
  virtual void availableDisplays(DisplaysCompletion completion) = 0;

  // Remembers that an input request was applied at `appliedAt` (uptime),
  // so the frames captured from then on can name it. Any thread.
  virtual void recordAppliedInput(const protocol::CompanionRequestID& requestID,
                                  std::chrono::nanoseconds appliedAt) = 0;

  // Published on the main executor at every change, so views follow a
  // stream starting, stopping or failing as it happens.
  virtual const base::Published<ScreenCapturePipelineState>& state() const = 0;

  // Windows (window-server numbers) left out of every capture started from
  // now on; a running capture is not changed.
  virtual void setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) = 0;

  // The encoder's: the next frame is a key frame with its parameter sets;
  // nothing when the encoder is not configured. Any thread.
  virtual void requestKeyFrame() = 0;
  // The encoder's count of frames overwritten in its pending slot.
  virtual std::int64_t replacedPendingFrameCount() const = 0;

  // Called on the main executor, once per capture that fails for good after
  // a start (not for a failed start). Replaces any earlier handler.
  virtual void setFailureHandler(FailureHandler handler) = 0;
  // Installs or replaces the one frame handler. Any thread.
  virtual void setEncodedFrameHandler(EncodedFrameHandler handler) = 0;
};

}  // namespace tandrel::runtime
