/*
 * Passes capture samples to the encoder, and stream or submission failures to a handler. A sample
 * is checked, tagged and submitted while mutex_ is held, which makes suspendEncoding() wait for a
 * sample already under way. resumeEncoding() sets the accepted size and lifts the suspension under
 * the same mutex, so no sample sees one without the other.
 */
#include "capture/screen_capture_output.h"

namespace tandrel::capture {

ScreenCaptureOutput::ScreenCaptureOutput(std::shared_ptr<H264Encoder> encoder,
                                         std::shared_ptr<CompanionAppliedInputFrameTracker> appliedInputTracker)
    : encoder_(std::move(encoder)), appliedInputTracker_(std::move(appliedInputTracker)) {}

void ScreenCaptureOutput::didOutputSample(const std::shared_ptr<ScreenCaptureStream>& stream,
                                          CaptureSample sample) {
  std::optional<H264EncoderError> failure;
  {
    std::lock_guard guard(mutex_);
    if (encodingSuspended_) return;
    auto encoded = encode(sample);
    if (!encoded) failure = encoded.error();
  }
  if (!failure) return;
  FailureHandler handler;
  {
    std::lock_guard guard(mutex_);
    // Copied under the lock and called outside it, so the handler may call suspendEncoding() or
    // setFailureHandler() without deadlock.
    handler = failureHandler_;
  }
  if (handler) handler(stream, ScreenCaptureError::fromEncoder(*failure));
}

base::Expected<void, H264EncoderError> ScreenCaptureOutput::encode(const CaptureSample& sample) {
  // Dropped samples return success, because an error here would reach the failure handler.
  if (!sample.isValid) return {};
  // With a key frame pending, an idle sample goes on to the checks below, so a still screen can
  // supply that frame.
  if (sample.frameStatus && *sample.frameStatus == kCaptureFrameStatusIdle) {
    std::lock_guard guard(encoder_->lock());
    if (!encoder_->keyFrameRequestState().isPending) return {};
  }
  if (!sample.image) return {};
  if (expectedDimensions_ && (sample.image->width() != expectedDimensions_->width ||
                              sample.image->height() != expectedDimensions_->height)) {
    return {};
  }
  std::optional<protocol::CompanionRequestID> requestID;
  // Without a valid time no request is looked up; the frame is still submitted, just untagged.
  if (sample.presentationTime.isValid()) {
    std::lock_guard guard(appliedInputTracker_->lock());
    requestID = appliedInputTracker_->requestID(sample.presentationTime);
  }
  H264Encoder::PendingFrame frame{sample.image, sample.presentationTime, sample.duration, requestID};
  std::optional<H264Encoder::Submission> submission;
  {
    std::lock_guard guard(encoder_->lock());
    auto submitted = encoder_->submit(std::move(frame));
    if (!submitted) return base::unexpected(submitted.error());
    submission = std::move(*submitted);
  }
  // Called after the encoder's lock is released but still under mutex_, so suspendEncoding() also
  // waits for this call.
  if (submission) encoder_->encode(std::move(*submission));
  return {};
}

void ScreenCaptureOutput::didStop(const std::shared_ptr<ScreenCaptureStream>& stream, CaptureSourceError error) {
  FailureHandler handler;
  {
    std::lock_guard guard(mutex_);
    handler = failureHandler_;
  }
  if (handler) handler(stream, ScreenCaptureError::fromSource(std::move(error)));
}

void ScreenCaptureOutput::setFailureHandler(FailureHandler handler) {
  std::lock_guard guard(mutex_);
  failureHandler_ = std::move(handler);
}

void ScreenCaptureOutput::suspendEncoding() {
  std::lock_guard guard(mutex_);
  encodingSuspended_ = true;
}

void ScreenCaptureOutput::resumeEncoding(ScreenCaptureVideoDimensions dimensions) {
  std::lock_guard guard(mutex_);
  expectedDimensions_ = dimensions;
  encodingSuspended_ = false;
}

}  // namespace tandrel::capture
