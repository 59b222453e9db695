#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/expected.h"
#include "capture/capture_output_size.h"
#include "capture/companion_applied_input_frame_tracker.h"
#include "capture/h264_encoder.h"
#include "capture/screen_capture_error.h"
#include "capture/screen_capture_source.h"

namespace tandrel::capture {

// Receives the samples of the pipeline's stream on its capture thread,
// drops those not worth encoding (suspended, idle with no key frame
// wanted, imageless, wrongly sized), tags the rest with the input request
// they show and submits them to the encoder. Reports a submission error or
// the stream's own stop to its failure handler, after releasing its lock.
//
// Lock order: the output's lock, then the encoder's or the tracker's lock,
// never both of those at once.
class ScreenCaptureOutput final : public ScreenCaptureStreamOutput {
 public:
  using FailureHandler =
      std::function<void(const std::shared_ptr<ScreenCaptureStream>& stream, ScreenCaptureError error)>;

  // Both outlive the output (the pipeline owns all three).
  ScreenCaptureOutput(std::shared_ptr<H264Encoder> encoder,
                      std::shared_ptr<CompanionAppliedInputFrameTracker> appliedInputTracker);
  ScreenCaptureOutput(const ScreenCaptureOutput&) = delete;
  ScreenCaptureOutput& operator=(const ScreenCaptureOutput&) = delete;

  // ScreenCaptureStreamOutput interface.
  void didOutputSample(const std::shared_ptr<ScreenCaptureStream>& stream, CaptureSample sample) override;
  void didStop(const std::shared_ptr<ScreenCaptureStream>& stream, CaptureSourceError error) override;

  void setFailureHandler(FailureHandler handler);
  // A barrier: once it returns, no sample reaches the encoder until
  // resumeEncoding().
  void suspendEncoding();
  // Lets samples of exactly `dimensions` through again.
  void resumeEncoding(ScreenCaptureVideoDimensions dimensions);

 private:
  // Caller holds mutex_.
  base::Expected<void, H264EncoderError> encode(const CaptureSample& sample);

  const std::shared_ptr<H264Encoder> encoder_;
  const std::shared_ptr<CompanionAppliedInputFrameTracker> appliedInputTracker_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  FailureHandler failureHandler_;
  bool encodingSuspended_ = false;
  std::optional<ScreenCaptureVideoDimensions> expectedDimensions_;
};

}  // namespace tandrel::capture
