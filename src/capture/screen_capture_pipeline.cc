/*
 * Runs a screen capture from display to encoded frame. A start is a chain of asynchronous steps
 * sharing one StartAttempt: stop the old stream, hold the display awake, list displays, configure
 * the encoder, then create and start a stream. Both start and stop advance lifecycleGeneration_,
 * and later steps compare it with their own number, so a replaced run reports operationSuperseded
 * and leaves the state to its successor. Callbacks hop to the main executor, where the lifecycle
 * state is changed without a lock. Encoded frames take a separate path from the encoder through
 * handleEncodedFrame() to the relay handler.
 */
#include "capture/screen_capture_pipeline.h"

#include <algorithm>

#include "base/queue_check.h"

namespace tandrel::capture {

// One run of the start sequence and what it has found so far.
struct ScreenCapturePipeline::StartAttempt {
  // The number this run got from lifecycleGeneration_; a different current value means a later
  // start or stop took over.
  std::uint64_t generation = 0;
  ScreenCaptureResumeConfiguration request;
  ResultCompletion completion;
  std::shared_ptr<ScreenCaptureStream> oldStream;
  std::shared_ptr<ScreenCaptureStream> createdStream;
  int fetchAttempt = 1;
  ShareableContent content;
  CaptureDisplayDescriptor display;
  ScreenCaptureVideoDimensions size;
};

std::shared_ptr<ScreenCapturePipeline> ScreenCapturePipeline::create(Dependencies dependencies) {
  auto pipeline = std::shared_ptr<ScreenCapturePipeline>(new ScreenCapturePipeline(std::move(dependencies)));
  // Runs once the shared pointer exists, because weak_from_this() is still empty inside the
  // constructor.
  pipeline->install();
  return pipeline;
}

// mainExecutor is copied, not moved, since recovery_ needs it again. The assertion's closures hold
// their own copy of power_ instead of `this`, so its destructor can still release through them.
ScreenCapturePipeline::ScreenCapturePipeline(Dependencies dependencies)
    : encoder_(std::move(dependencies.encoder)),
      appliedInputTracker_(std::move(dependencies.appliedInputTracker)),
      source_(std::move(dependencies.source)),
      power_(std::move(dependencies.power)),
      mainExecutor_(dependencies.mainExecutor),
      contentRetryPause_(dependencies.contentRetryPause),
      displaySleepAssertion_([power = power_] { return power->createSleepAssertion(); },
                             [power = power_](std::uint32_t id) { power->releaseSleepAssertion(id); }),
      output_(std::make_shared<ScreenCaptureOutput>(encoder_, appliedInputTracker_)),
      statisticsAccumulator_(ScreenCaptureStatisticsAccumulator::create(dependencies.utilityQueue)),
      recovery_(ScreenCaptureRecoveryCoordinator::create(dependencies.mainExecutor, dependencies.recovery)) {}

void ScreenCapturePipeline::install() {
  std::weak_ptr<ScreenCapturePipeline> weakSelf = weak_from_this();
  {
    std::lock_guard guard(encoder_->lock());
    // The pipeline holds the encoder, so a strong pointer here would form a cycle and keep both
    // alive. If the pipeline is gone, done is still called, as handleEncodedFrame() does for a
    // frame without a handler.
    encoder_->setFrameHandler([weakSelf](H264EncodedFrame frame, H264Encoder::Done done) {
      if (auto self = weakSelf.lock()) {
        self->handleEncodedFrame(std::move(frame), std::move(done));
      } else if (done) {
        done();
      }
    });
    // A static screen sends no samples; the stream sends its last image.
    encoder_->setKeyFrameRequestHandler([hop = mainHop()] {
      hop([](ScreenCapturePipeline& self) {
        if (self.stream_) self.stream_->requestSample();
      });
    });
  }
  output_->setFailureHandler([weakSelf](const std::shared_ptr<ScreenCaptureStream>& stream, ScreenCaptureError error) {
    if (auto self = weakSelf.lock()) self->handleStreamFailure(stream, std::move(error));
  });
}

// suspendEncoding() waits for a sample in progress, so by the time the stream is stopped it can no
// longer feed the encoder through output_. The stop callback is empty because no pipeline is left
// to receive the result.
ScreenCapturePipeline::~ScreenCapturePipeline() {
  {
    std::lock_guard guard(encoder_->lock());
    encoder_->setKeyFrameRequestHandler(nullptr);
  }
  output_->setFailureHandler(nullptr);
  output_->suspendEncoding();
  if (stream_) stream_->stopCapture([](base::Expected<void, CaptureSourceError>) {});
}


// ---- Start ----

void ScreenCapturePipeline::start(ScreenCaptureResumeConfiguration request, ResultCompletion completion) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  // A direct start drops any recovery in progress and the saved configuration; startSequence()
  // alone leaves both untouched, and afterStreamStarted() saves a new configuration on success.
  recovery_->cancel();
  captureConfiguration_.reset();
  startSequence(std::move(request), std::move(completion));
}

void ScreenCapturePipeline::startSequence(ScreenCaptureResumeConfiguration request, ResultCompletion completion) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  auto attempt = std::make_shared<StartAttempt>();
  attempt->generation = lifecycleGeneration_.advance();
  attempt->request = std::move(request);
  attempt->completion = std::move(completion);
  didBeginShutdown_ = false;
  // Detaching comes before beginCaptureStream() and the statistics reset, so the old stream can no
  // longer feed samples into the new run.
  attempt->oldStream = detachStream();
  encoder_->beginCaptureStream();
  statisticsAccumulator_->reset();
  state_ = ScreenCapturePipelinePreparing{};
  if (!attempt->oldStream) return afterOldStreamStopped(std::move(attempt));
  std::shared_ptr<ScreenCaptureStream> oldStream = attempt->oldStream;
  // The stop result is ignored: failing to stop the old stream does not prevent the new start.
  oldStream->stopCapture([hop = mainHop(), attempt](base::Expected<void, CaptureSourceError>) {
    hop([attempt](ScreenCapturePipeline& self) { self.afterOldStreamStopped(attempt); });
  });
}

void ScreenCapturePipeline::afterOldStreamStopped(std::shared_ptr<StartAttempt> attempt) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  attempt->oldStream.reset();
  if (lifecycleGeneration_.current != attempt->generation) {
    if (attempt->completion) attempt->completion(base::unexpected(ScreenCaptureError::operationSuperseded()));
    return;
  }
  // On a restart the assertion may still be held from the run before; acquire() then returns true
  // without creating another.
  if (!displaySleepAssertion_.acquire()) {
    return failStart(std::move(attempt), ScreenCaptureError::displaySleepAssertionFailed());
  }
  wakeDisplayIfAsleep(attempt->request.displayID);
  fetchShareableContent(std::move(attempt));
}

void ScreenCapturePipeline::fetchShareableContent(std::shared_ptr<StartAttempt> attempt) {
  // Checked here as well because a retry arrives after a pause, during which another start or stop
  // may have run. failStart() then only answers the completion.
  if (lifecycleGeneration_.current != attempt->generation) {
    return failStart(std::move(attempt), ScreenCaptureError::operationSuperseded());
  }
  source_->fetchShareableContent([hop = mainHop(), attempt](base::Expected<ShareableContent, CaptureSourceError> content) {
    hop([attempt, content = std::move(content)](ScreenCapturePipeline& self) mutable {
      self.afterContentFetched(attempt, std::move(content));
    });
  });
}

void ScreenCapturePipeline::afterContentFetched(std::shared_ptr<StartAttempt> attempt,
                                                base::Expected<ShareableContent, CaptureSourceError> content) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  std::optional<ScreenCaptureError> error;
  if (!content) {
    error = ScreenCaptureError::fromSource(content.error());
  } else if (content->displays.empty()) {
    error = ScreenCaptureError::noDisplay();
  }
  if (error) {
    // Only recoverable errors are retried. fetchAttempt starts at 1, so a limit of 3 would mean
    // two retries. The waiting retry holds the pipeline weakly and does not prolong its life.
    if (attempt->fetchAttempt != kContentFetchAttempts && error->isRecoverable()) {
      ++attempt->fetchAttempt;
      std::weak_ptr<ScreenCapturePipeline> weakSelf = weak_from_this();
      mainExecutor_.postAfter(contentRetryPause_, [weakSelf, attempt] {
        if (auto self = weakSelf.lock()) self->fetchShareableContent(attempt);
      });
      return;
    }
    return failStart(std::move(attempt), std::move(*error));
  }
  if (lifecycleGeneration_.current != attempt->generation) {
    if (attempt->completion) attempt->completion(base::unexpected(ScreenCaptureError::operationSuperseded()));
    return;
  }
  attempt->content = std::move(content).value();
  const auto& displays = attempt->content.displays;
  // Falls back to the first listed display if none was requested or the requested one is absent:
  // with displays 1 and 2 and a request for 5, display 1 is chosen.
  auto chosen = displays.begin();
  if (attempt->request.displayID) {
    auto match = std::find_if(displays.begin(), displays.end(), [&](const CaptureDisplayDescriptor& display) {
      return display.id == *attempt->request.displayID;
    });
    if (match != displays.end()) chosen = match;
  }
  attempt->display = *chosen;
  attempt->size = captureOutputSize(attempt->display.width, attempt->display.height, attempt->request.maximumWidth,
                                    attempt->request.maximumHeight);
  {
    std::weak_ptr<ScreenCapturePipeline> weakSelf = weak_from_this();
    const std::uint64_t generation = attempt->generation;
    std::lock_guard guard(encoder_->lock());
    encoder_->setFailureHandler([weakSelf, generation](H264EncoderError failure) {
      if (auto self = weakSelf.lock()) self->handleEncoderFailure(failure, generation);
    });
  }
  // Plain `this` is enough in the callback: configureEncoder() calls it before returning or from a
  // hop, which hands over the pipeline by reference.
  configureEncoder(attempt->size, attempt->request.bitrate, attempt->request.framesPerSecond,
                   [this, attempt](Result result) { afterEncoderConfigured(attempt, std::move(result)); });
}

void ScreenCapturePipeline::configureEncoder(ScreenCaptureVideoDimensions size, std::int64_t bitrate,
                                             std::int64_t framesPerSecond, ResultCompletion completion) {
  auto configuration = H264EncoderConfiguration::make(size.width, size.height, bitrate, framesPerSecond);
  if (!configuration) {
    return completion(base::unexpected(ScreenCaptureError::fromEncoder(configuration.error())));
  }
  // The encoder answers on its own queues, or at once on refusal: hop back
  // to the main executor either way.
  auto shared = std::make_shared<ResultCompletion>(std::move(completion));
  encoder_->configure(*configuration, [hop = mainHop(), shared](H264Encoder::ConfigureResult result) {
    hop([shared, result](ScreenCapturePipeline&) {
      if (result) return (*shared)({});
      // A configuration replaced by a later one is reported as operationSuperseded, so callers can
      // tell it from an encoder fault.
      const H264EncoderError& error = result.error();
      (*shared)(base::unexpected(error.kind == H264EncoderError::Kind::superseded
                                     ? ScreenCaptureError::operationSuperseded()
                                     : ScreenCaptureError::fromEncoder(error)));
    });
  });
}

void ScreenCapturePipeline::afterEncoderConfigured(std::shared_ptr<StartAttempt> attempt, Result result) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  if (!result) return failStart(std::move(attempt), std::move(result).error());
  if (lifecycleGeneration_.current != attempt->generation) {
    if (attempt->completion) attempt->completion(base::unexpected(ScreenCaptureError::operationSuperseded()));
    return;
  }
  CaptureContentFilter filter;
  filter.displayID = attempt->display.id;
  // Only windows in the fetched list are excluded: with 3, 7 and 9 listed and 7 and 12 marked, the
  // filter gets just 7.
  for (std::uint32_t window : attempt->content.windowIDs) {
    if (excludedWindowIDs_.count(window) != 0) filter.excludedWindowIDs.push_back(window);
  }
  const ScreenCaptureStreamConfiguration configuration = captureStreamConfiguration(
      attempt->size, attempt->request.framesPerSecond, attempt->display.width, attempt->display.height);
  // Resumed before the stream is made, so its first samples are not dropped as suspended. If
  // makeStream() fails, failStart() suspends the output again.
  output_->resumeEncoding(attempt->size);
  auto made = source_->makeStream(std::move(filter), configuration, output_);
  if (!made) return failStart(std::move(attempt), ScreenCaptureError::fromSource(made.error()));
  attempt->createdStream = *made;
  // Set before startCapture() answers, so a stop or new start in the meantime finds the stream and
  // detaches it.
  stream_ = attempt->createdStream;
  activeStreamGeneration_ = attempt->generation;
  encodedFrameCount_ = 0;
  encodedByteCount_ = 0;
  attempt->createdStream->startCapture([hop = mainHop(), attempt](base::Expected<void, CaptureSourceError> started) {
    hop([attempt, started = std::move(started)](ScreenCapturePipeline& self) {
      self.afterStreamStarted(attempt, started ? Result{} : Result{base::unexpected(
                                                                ScreenCaptureError::fromSource(started.error()))});
    });
  });
}

void ScreenCapturePipeline::afterStreamStarted(std::shared_ptr<StartAttempt> attempt, Result result) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  if (!result) return failStart(std::move(attempt), std::move(result).error());
  // This run may have been overtaken while the stream was starting; all three must still match
  // before it declares itself capturing.
  if (lifecycleGeneration_.current != attempt->generation || stream_ != attempt->createdStream ||
      activeStreamGeneration_ != attempt->generation) {
    return failStart(std::move(attempt), ScreenCaptureError::operationSuperseded());
  }
  // Stores the display actually chosen, not the one requested, so after a fallback the saved
  // configuration names the display in use.
  captureConfiguration_ = ScreenCaptureResumeConfiguration{attempt->display.id, attempt->request.framesPerSecond,
                                                           attempt->request.bitrate, attempt->request.maximumWidth,
                                                           attempt->request.maximumHeight};
  state_ = ScreenCapturePipelineCapturing{attempt->display};
  if (attempt->completion) attempt->completion({});
}

void ScreenCapturePipeline::failStart(std::shared_ptr<StartAttempt> attempt, ScreenCaptureError error) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  auto finish = [attempt, error] {
    if (attempt->completion) attempt->completion(base::unexpected(error));
  };
  // startSequence() and stop() detach the stream themselves after advancing the generation. An
  // outdated run must not release assertions or suspend the output, which may now serve its
  // successor.
  if (lifecycleGeneration_.current != attempt->generation) return finish();
  releaseDisplayAssertions();
  if (activeStreamGeneration_ == attempt->generation) {
    stream_.reset();
    activeStreamGeneration_.reset();
  }
  output_->suspendEncoding();
  encoder_->invalidate();
  auto publish = [attempt, error, finish](ScreenCapturePipeline& self) {
    // Checked again because a newer start may have set its own state while the failed stream was
    // stopping; the completion is answered in both cases.
    if (self.lifecycleGeneration_.current == attempt->generation) {
      self.state_ = ScreenCapturePipelineFailed{error.errorDescription()};
    }
    finish();
  };
  if (!attempt->createdStream) return publish(*this);
  std::shared_ptr<ScreenCaptureStream> created = std::move(attempt->createdStream);
  created->stopCapture([hop = mainHop(), publish](base::Expected<void, CaptureSourceError>) { hop(publish); });
}

// Hands over a stream that has not been stopped, which is left to the caller. Samples are
// suspended before the encoder is invalidated, so none reaches it through output_ afterwards.
std::shared_ptr<ScreenCaptureStream> ScreenCapturePipeline::detachStream() {
  std::shared_ptr<ScreenCaptureStream> stream = std::move(stream_);
  stream_.reset();
  activeStreamGeneration_.reset();
  output_->suspendEncoding();
  encoder_->invalidate();
  return stream;
}

void ScreenCapturePipeline::wakeDisplayIfAsleep(std::optional<std::uint32_t> displayID) {
  if (power_->isDisplayAsleep(displayID)) power_->declareUserActivity(displayWakeAssertion_);
}

void ScreenCapturePipeline::releaseDisplayAssertions() {
  displaySleepAssertion_.release();
  // Zero means no wake assertion is held; resetting it keeps a second call from releasing twice.
  if (displayWakeAssertion_ != 0) {
    power_->releaseUserActivity(displayWakeAssertion_);
    displayWakeAssertion_ = 0;
  }
}

// ---- Stop and listing ----

void ScreenCapturePipeline::stop(Completion completion) {
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  releaseDisplayAssertions();
  recovery_->cancel();
  captureConfiguration_.reset();
  // Advanced even when no stream exists, which cancels a start still waiting on one of its steps.
  const std::uint64_t generation = lifecycleGeneration_.advance();
  std::shared_ptr<ScreenCaptureStream> oldStream = detachStream();
  state_ = ScreenCapturePipelineIdle{};
  if (!oldStream) {
    if (completion) completion();
    return;
  }
  oldStream->stopCapture([hop = mainHop(), generation, completion](base::Expected<void, CaptureSourceError> stopped) {
    hop([generation, completion, stopped](ScreenCapturePipeline& self) {
      // A start made while the stream was stopping owns the state by now, so then only the
      // completion is called.
      if (self.lifecycleGeneration_.current == generation) {
        if (stopped) {
          self.state_ = ScreenCapturePipelineIdle{};
        } else {
          self.state_ = ScreenCapturePipelineFailed{stopped.error().description};
        }
      }
      if (completion) completion();
    });
  });
}

void ScreenCapturePipeline::availableDisplays(DisplaysCompletion completion) {
  // Unlike a start, a listing fetches once without retries, passes an empty list on as success and
  // leaves the capture state alone.
  TANDREL_CHECK_ON_QUEUE(mainExecutor_);
  auto shared = std::make_shared<DisplaysCompletion>(std::move(completion));
  source_->fetchShareableContent([hop = mainHop(), shared](base::Expected<ShareableContent, CaptureSourceError> content) {
    hop([shared, content = std::move(content)](ScreenCapturePipeline&) {
      if (!content) return (*shared)(base::unexpected(ScreenCaptureError::fromSource(content.error())));
      (*shared)(content->displays);
    });
  });
}

// ---- Applied input and encoded frames ----

void ScreenCapturePipeline::recordAppliedInput(const protocol::CompanionRequestID& requestID,
                                               std::chrono::nanoseconds appliedAt) {
  appliedInputTracker_->recordAppliedInput(requestID, MediaTime::fromNanoseconds(appliedAt));
}

void ScreenCapturePipeline::setEncodedFrameHandler(EncodedFrameHandler handler) {
  std::lock_guard guard(relayMutex_);
  relayHandler_ = std::move(handler);
}

void ScreenCapturePipeline::handleEncodedFrame(H264EncodedFrame frame, H264Encoder::Done done) {
  // Counted before the handler is looked up, so frames nobody receives are included. The payload
  // size has to be read before the frame is moved away.
  statisticsAccumulator_->record(static_cast<std::int64_t>(frame.avccPayload.size()),
                                 [hop = mainHop()](std::int64_t frames, std::int64_t bytes) {
                                   hop([frames, bytes](ScreenCapturePipeline& self) { self.publishCounts(frames, bytes); });
                                 });
  EncodedFrameHandler handler;
  {
    std::lock_guard guard(relayMutex_);
    // Copied under relayMutex_ and called outside it, so the handler may call
    // setEncodedFrameHandler() without deadlock.
    handler = relayHandler_;
  }
  if (!handler) {
    // With no handler there is nobody else to call done, so it is called here; otherwise that duty
    // passes on with the frame.
    if (done) done();
    return;
  }
  handler(std::move(frame), std::move(done));
}

void ScreenCapturePipeline::publishCounts(std::int64_t frames, std::int64_t bytes) {
  encodedFrameCount_ = frames;
  encodedByteCount_ = bytes;
}

}  // namespace tandrel::capture
