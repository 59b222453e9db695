#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "capture/capture_display_descriptor.h"
#include "capture/media_time.h"
#include "capture/pixel_buffer.h"

namespace tandrel::capture {

// Why the display source could not list, start, update or keep a stream.
// `code` keeps the status numbers devices know from the other platform's
// capture framework; the description is the text users see.
struct CaptureSourceError {
  static constexpr std::int32_t kUserDeclined = -3801;     // no display access
  static constexpr std::int32_t kFailedToStart = -3802;
  static constexpr std::int32_t kInternalError = -3811;
  static constexpr std::int32_t kNoDisplayList = -3814;    // no monitor found
  static constexpr std::int32_t kNoCaptureSource = -3815;  // the monitor went away

  static CaptureSourceError userDeclined(std::string text) { return {kUserDeclined, std::move(text)}; }
  static CaptureSourceError failedToStart(std::string text) { return {kFailedToStart, std::move(text)}; }
  static CaptureSourceError internalError(std::string text) { return {kInternalError, std::move(text)}; }
  static CaptureSourceError noDisplayList(std::string text) { return {kNoDisplayList, std::move(text)}; }
  static CaptureSourceError noCaptureSource(std::string text) { return {kNoCaptureSource, std::move(text)}; }

  // The source went away for a while; a later start may work again.
  bool isRecoverable() const { return code == kNoDisplayList || code == kNoCaptureSource; }

  bool operator==(const CaptureSourceError&) const = default;

  std::int32_t code = kInternalError;
  std::string description;
};

// What may be captured now: the displays in the source's order (primary
// first) and the window numbers on screen.
struct ShareableContent {
  std::vector<CaptureDisplayDescriptor> displays;
  std::vector<std::uint32_t> windowIDs;
};

// One display, less some windows.
struct CaptureContentFilter {
  std::uint32_t displayID = 0;
  std::vector<std::uint32_t> excludedWindowIDs;
  bool operator==(const CaptureContentFilter&) const = default;
};

// How a stream delivers: the output size, at most `framesPerSecond`
// samples a second, `queueDepth` buffers in the pool, the cursor drawn in,
// scaled from the display's size when `scalesToFit`.
struct ScreenCaptureStreamConfiguration {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t framesPerSecond = 0;
  int queueDepth = 3;
  PixelFormat pixelFormat = PixelFormat::nv12;
  bool showsCursor = true;
  bool scalesToFit = false;
  bool operator==(const ScreenCaptureStreamConfiguration&) const = default;
};

// Frame status of a sample: complete (something changed) or idle (nothing
// on screen changed since the previous sample, which is sent again).
inline constexpr std::int64_t kCaptureFrameStatusComplete = 0;
inline constexpr std::int64_t kCaptureFrameStatusIdle = 1;

// One sample of a stream. `image` is null for a status-only sample; the
// presentation time is on the uptime clock (CLOCK_MONOTONIC) at the grab.
struct CaptureSample {
  bool isValid = true;
  std::optional<std::int64_t> frameStatus;  // none: no status attached
  std::shared_ptr<const PixelBuffer> image;
  MediaTime presentationTime;
  MediaTime duration;
};

class ScreenCaptureStream;

// Receives a stream's samples, on the stream's capture thread, and its
// unexpected stop, on any thread.
class ScreenCaptureStreamOutput {
 public:
  virtual ~ScreenCaptureStreamOutput() = default;
  virtual void didOutputSample(const std::shared_ptr<ScreenCaptureStream>& stream, CaptureSample sample) = 0;
  virtual void didStop(const std::shared_ptr<ScreenCaptureStream>& stream, CaptureSourceError error) = 0;
};

// One running capture of a display. Completions run once, on any thread.
class ScreenCaptureStream {
 public:
  using Completion = std::function<void(base::Expected<void, CaptureSourceError>)>;

  virtual ~ScreenCaptureStream() = default;
  virtual void startCapture(Completion completion) = 0;
  // No sample or stop report follows the completion.
  virtual void stopCapture(Completion completion) = 0;
  virtual void updateConfiguration(ScreenCaptureStreamConfiguration configuration, Completion completion) = 0;
  // Asks for a sample soon even when nothing changed (the encoder owes a
  // key frame); a stream that samples at every period needs nothing.
  virtual void requestSample() {}
};

// The desktop's capture service. Completions run once, on any thread.
class ScreenCaptureSource {
 public:
  using ContentCompletion = std::function<void(base::Expected<ShareableContent, CaptureSourceError>)>;

  virtual ~ScreenCaptureSource() = default;
  virtual void fetchShareableContent(ContentCompletion completion) = 0;
  // A stream that is not started yet, delivering to `output`.
  virtual base::Expected<std::shared_ptr<ScreenCaptureStream>, CaptureSourceError> makeStream(
      CaptureContentFilter filter, ScreenCaptureStreamConfiguration configuration,
      std::shared_ptr<ScreenCaptureStreamOutput> output) = 0;
};

}  // namespace tandrel::capture
