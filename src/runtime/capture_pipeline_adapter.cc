/*
 * Presents a capture pipeline through the runtime's own request, failure and completion types.
 * Calls go straight to the pipeline or its encoder, and results come back through small wrappers
 * that translate capture errors into ScreenCaptureFailure.
 */
#include "runtime/capture_pipeline_adapter.h"

#include <mutex>
#include <utility>

namespace tandrel::runtime {

// The pipeline must not be null: the methods below use it without a check.
CapturePipelineAdapter::CapturePipelineAdapter(std::shared_ptr<capture::ScreenCapturePipeline> pipeline)
    : pipeline_(std::move(pipeline)) {}

// Flattens the error into its text and two flags, permission denied and superseded, so callers can
// tell these cases apart without knowing the capture error type.
ScreenCaptureFailure CapturePipelineAdapter::failure(const capture::ScreenCaptureError& error) {
  return {error.errorDescription(), error.isScreenRecordingDenied(),
          error.kind == capture::ScreenCaptureError::Kind::operationSuperseded};
}

void CapturePipelineAdapter::start(ScreenCaptureStartRequest request, ResultCompletion completion) {
  pipeline_->start(std::move(request),
                   [completion = std::move(completion)](capture::ScreenCapturePipeline::Result result) {
                     // The wrapper is passed on even when the caller gave no completion, so the
                     // empty case has to be caught here.
                     if (!completion) return;
                     // The sense flips: a successful result becomes no value, an error becomes a
                     // failure.
                     completion(result ? std::nullopt : std::optional(failure(result.error())));
                   });
}

void CapturePipelineAdapter::stop(Completion completion) { pipeline_->stop(std::move(completion)); }

void CapturePipelineAdapter::reconfigureInPlace(ScreenCaptureReconfiguration configuration,
                                                ResultCompletion completion) {
  // The settings are passed by position, so their order must follow the pipeline's parameters.
  pipeline_->reconfigureInPlace(configuration.framesPerSecond, configuration.bitrate, configuration.maximumWidth,
                                configuration.maximumHeight,
                                [completion = std::move(completion)](capture::ScreenCapturePipeline::Result result) {
                                  if (!completion) return;
                                  completion(result ? std::nullopt : std::optional(failure(result.error())));
                                });
}

void CapturePipelineAdapter::availableDisplays(DisplaysCompletion completion) {
  pipeline_->availableDisplays([completion = std::move(completion)](auto result) {
    if (!completion) return;
    // The completion gets either the failure or the display list; returning here keeps it from
    // running twice.
    if (!result) return completion(failure(result.error()));
    completion(std::move(result).value());
  });
}

void CapturePipelineAdapter::recordAppliedInput(const protocol::CompanionRequestID& requestID,
                                                std::chrono::nanoseconds appliedAt) {
  pipeline_->recordAppliedInput(requestID, appliedAt);
}

const base::Published<ScreenCapturePipelineState>& CapturePipelineAdapter::state() const {
  return pipeline_->state();
}

void CapturePipelineAdapter::setExcludedWindowIDs(std::set<std::uint32_t> windowIDs) {
  pipeline_->setExcludedWindowIDs(std::move(windowIDs));
}

void CapturePipelineAdapter::requestKeyFrame() { pipeline_->encoder().requestKeyFrame(); }

std::int64_t CapturePipelineAdapter::replacedPendingFrameCount() const {
  capture::H264Encoder& encoder = pipeline_->encoder();
  // Held until the count has been copied out of the snapshot.
  std::lock_guard guard(encoder.lock());
  return encoder.statisticsSnapshot().replacedPendingFrameCount;
}

void CapturePipelineAdapter::setFailureHandler(FailureHandler handler) {
  pipeline_->setFailureHandler(std::move(handler));
}

void CapturePipelineAdapter::setEncodedFrameHandler(EncodedFrameHandler handler) {
  // An empty handler is passed on as null; wrapped in the lambda below it would look installed but
  // have nothing to call.
  if (!handler) return pipeline_->setEncodedFrameHandler(nullptr);
  pipeline_->setEncodedFrameHandler(
      [handler = std::move(handler)](capture::H264EncodedFrame frame, capture::H264Encoder::Done done) {
        // The adapter does not call done itself; that duty passes to the handler along with the
        // frame.
        handler(std::move(frame), std::move(done));
      });
}

}  // namespace tandrel::runtime
