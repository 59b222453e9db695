// The running capture: in-place reconfiguration, failures and recovery.

#include <string>

#include "base/queue_check.h"
#include "capture/screen_capture_pipeline.h"

namespace tandrel::capture {

// Updates the stream first and the encoder second, then lets frames through again. The caller gets
// success, the error of the step that failed, or superseded when another operation took over
// during a wait.
void ScreenCapturePipeline::reconfigureInPlace(std::int64_t framesPerSecond, std::int64_t bitrate,
                                               std::optional<std::int64_t> maximumWidth,
                                               std::optional<std::int64_t> maximumHeight,
                                               ResultCompletion completion) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  const auto* capturing = std::get_if<ScreenCapturePipelineCapturing>(&state_.value());
  if (!stream_ || !activeStreamGeneration_ || !capturing) {
    return completion(base::unexpected(ScreenCaptureError::operationSuperseded()));
  }
  std::shared_ptr<ScreenCaptureStream> stream = stream_;
  const std::uint64_t active = *activeStreamGeneration_;
  // Copied because `capturing` points into state_, which may change during the waits below.
  const CaptureDisplayDescriptor display = capturing->display;
  const ScreenCaptureVideoDimensions size = captureOutputSize(display.width, display.height, maximumWidth, maximumHeight);
  // Checked before anything is halted, so rejected settings leave the running capture as it was.
  if (auto valid = H264EncoderConfiguration::make(size.width, size.height, bitrate, framesPerSecond); !valid) {
    return completion(base::unexpected(ScreenCaptureError::fromEncoder(valid.error())));
  }
  const ScreenCaptureStreamConfiguration configuration =
      captureStreamConfiguration(size, framesPerSecond, display.width, display.height);
  // From here on the old encoder setup is given up, so a later error cannot simply return to it;
  // failWith() therefore tears down a capture that is still current.
  output_->suspendEncoding();
  encoder_->invalidate();

  auto shared = std::make_shared<ResultCompletion>(std::move(completion));
  // Evaluated again after each wait. With `active` 4, a beginRecovery() during the wait advances
  // the lifecycle generation past 4, and the late result then leaves the newer operation's state
  // alone.
  auto isCurrent = [stream, active](const ScreenCapturePipeline& self) {
    return self.stream_ == stream && self.activeStreamGeneration_ == active &&
           self.lifecycleGeneration_.current == active;
  };
  // A failure of a still current capture tears it down before the caller
  // hears of it.
  auto failWith = [shared, isCurrent, active](ScreenCapturePipeline& self, ScreenCaptureError error) {
    if (isCurrent(self)) {
      self.fail(error.errorDescription(), active,
                [shared, error] { (*shared)(base::unexpected(error)); });
      return;
    }
    (*shared)(base::unexpected(error));
  };
  auto afterEncoder = [shared, isCurrent, failWith, size, framesPerSecond, bitrate, maximumWidth, maximumHeight,
                       display](ScreenCapturePipeline& self, Result configured) {
    if (!configured) return failWith(self, std::move(configured).error());
    if (!isCurrent(self)) return (*shared)(base::unexpected(ScreenCaptureError::operationSuperseded()));
    // Encoding resumes only once stream and encoder both use the new size.
    self.output_->resumeEncoding(size);
    // A later recovery restarts with these values, and with the id of the display in use rather
    // than the first one listed.
    self.captureConfiguration_ =
        ScreenCaptureResumeConfiguration{display.id, framesPerSecond, bitrate, maximumWidth, maximumHeight};
    self.logger_.notice("Video configuration updated in place: " + std::to_string(size.width) + "x" +
                        std::to_string(size.height) + ", " + std::to_string(framesPerSecond) + " fps");
    (*shared)({});
  };
  stream->updateConfiguration(configuration, [hop = mainHop(), shared, isCurrent, failWith, afterEncoder, size,
                                              bitrate, framesPerSecond](base::Expected<void, CaptureSourceError> updated) {
    hop([=](ScreenCapturePipeline& self) {
      if (!updated) return failWith(self, ScreenCaptureError::fromSource(updated.error()));
      if (!isCurrent(self)) return (*shared)(base::unexpected(ScreenCaptureError::operationSuperseded()));
      self.configureEncoder(size, bitrate, framesPerSecond, [&self, afterEncoder](Result configured) {
        afterEncoder(self, std::move(configured));
      });
    });
  });
}

// After the hop, fail() drops the report if `generation` is no longer that of the running capture.
void ScreenCapturePipeline::handleEncoderFailure(H264EncoderError error, std::uint64_t generation) {
  mainHop()([error, generation](ScreenCapturePipeline& self) { self.fail(error.errorDescription(), generation); });
}

void ScreenCapturePipeline::handleStreamFailure(std::shared_ptr<ScreenCaptureStream> stream,
                                                ScreenCaptureError error) {
  mainHop()([stream = std::move(stream), error = std::move(error)](ScreenCapturePipeline& self) {
    self.handleStreamStop(stream, error);
  });
}

void ScreenCapturePipeline::handleStreamStop(const std::shared_ptr<ScreenCaptureStream>& stream,
                                             ScreenCaptureError error) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  // A stream already detached or replaced may still have a report queued; its error no longer
  // matters.
  if (!stream_ || stream_ != stream || !activeStreamGeneration_) return;
  // Without a saved configuration there is nothing to restart with, so even a recoverable error
  // ends in fail().
  if (error.isRecoverable() && captureConfiguration_) {
    return beginRecovery(*captureConfiguration_, std::move(error));
  }
  fail(error.errorDescription(), *activeStreamGeneration_);
}

// Tears a capture down for good and publishes the failure once its stream has stopped. The
// generation advances before the stop, so operations still waiting find themselves superseded.
void ScreenCapturePipeline::fail(std::string message, std::uint64_t generation, Completion completion) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  // Outdated and repeated reports end here, but `completion` still runs because
  // reconfigureInPlace() answers its caller through it.
  if (generation != lifecycleGeneration_.current || activeStreamGeneration_ != generation || didBeginShutdown_) {
    if (completion) completion();
    return;
  }
  didBeginShutdown_ = true;
  releaseDisplayAssertions();
  recovery_->cancel();
  captureConfiguration_.reset();
  const std::uint64_t teardown = lifecycleGeneration_.advance();
  std::shared_ptr<ScreenCaptureStream> oldStream = detachStream();
  auto report = [teardown, message, completion](ScreenCapturePipeline& self) {
    // A newer operation may begin during the stop. If this teardown got generation 8 and a start
    // has since moved past it, state and handler are left alone, yet `completion` runs.
    if (self.lifecycleGeneration_.current == teardown) {
      self.state_ = ScreenCapturePipelineFailed{message};
      if (self.failureHandler_) self.failureHandler_(message);
    }
    if (completion) completion();
  };
  if (!oldStream) return report(*this);
  oldStream->stopCapture([hop = mainHop(), report](base::Expected<void, CaptureSourceError>) { hop(report); });
}

// Detaches the lost stream, waits for its stop, then hands the restart to the coordinator. The
// state shows preparing meanwhile, and the failure handler is not called here.
void ScreenCapturePipeline::beginRecovery(ScreenCaptureResumeConfiguration configuration, ScreenCaptureError cause) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  const std::uint64_t generation = lifecycleGeneration_.advance();
  std::shared_ptr<ScreenCaptureStream> oldStream = detachStream();
  state_ = ScreenCapturePipelinePreparing{};
  auto runLoop = [generation, configuration, cause](ScreenCapturePipeline& self) {
    // A newer operation during the stop wait drops this recovery before it begins.
    if (self.lifecycleGeneration_.current != generation) return;
    self.logger_.notice("Capture source unavailable; waiting to resume after display wake");
    // The loop keeps these callbacks through its pauses; a strong pointer would keep the pipeline
    // alive just as long.
    std::weak_ptr<ScreenCapturePipeline> weakSelf = self.weak_from_this();
    const std::uint32_t displayID = configuration.displayID.value_or(0);
    self.recovery_->run(
        displayID,
        [weakSelf](std::uint32_t id) {
          // A pipeline that is gone counts as awake, so the loop moves on to the attempt, which
          // then reports cancelled.
          auto pipeline = weakSelf.lock();
          return pipeline && pipeline->power_->isDisplayAsleep(id);
        },
        [weakSelf, configuration](ScreenCaptureRecoveryCoordinator::AttemptCompletion done) {
          auto pipeline = weakSelf.lock();
          if (!pipeline) return done(base::unexpected(ScreenCaptureError::cancelled()));
          // Calls startSequence() because start() cancels a recovery, which would end the very
          // loop making this attempt.
          pipeline->startSequence(configuration, [weakSelf, done](Result result) {
            if (result) {
              if (auto resumed = weakSelf.lock()) resumed->didResumeCapture();
            }
            done(std::move(result));
          });
        },
        [weakSelf](ScreenCaptureError error) {
          if (auto pipeline = weakSelf.lock()) pipeline->recoveryFailed(error);
        },
        cause);
  };
  if (!oldStream) return runLoop(*this);
  oldStream->stopCapture([hop = mainHop(), runLoop](base::Expected<void, CaptureSourceError>) { hop(runLoop); });
}

void ScreenCapturePipeline::didResumeCapture() {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  // A key frame decodes without earlier frames, so a receiver can pick up after the gap.
  encoder_->requestKeyFrame();
  logger_.notice("Capture resumed; Companion session preserved");
}

// Needs no generation check, since the coordinator reports failure only for a loop that is still
// current. The state is set before the handler runs, so the handler already sees it as failed.
void ScreenCapturePipeline::recoveryFailed(const ScreenCaptureError& error) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  releaseDisplayAssertions();
  captureConfiguration_.reset();
  const std::string message = error.errorDescription();
  state_ = ScreenCapturePipelineFailed{message};
  if (failureHandler_) failureHandler_(message);
}

}  // namespace tandrel::capture
